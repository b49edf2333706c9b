// Listener lists: the device notification callbacks a device calls in turn.
#pragma once

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include <vxcommlib/framework/vxcomponent.h>

// A device notification callback: a member function together with its object.
// Two events are the same listener when both the routine and the object match,
// so two listeners of one class are told apart.
class TvxNotifyEvent {
 public:
  TvxNotifyEvent() = default;
  template <class C>
  TvxNotifyEvent(C* object, void (C::*routine)(vx::Object* Sender, int Code))
      : object_(object),
        call_([object, routine](vx::Object* s, int c) { (object->*routine)(s, c); }) {
    static_assert(sizeof(routine) <= sizeof(routine_));
    std::memcpy(routine_.data(), &routine, sizeof(routine));
  }

  void operator()(vx::Object* Sender, int Code) const {
    if (call_) call_(Sender, Code);
  }
  bool operator==(const TvxNotifyEvent& other) const {
    return object_ == other.object_ && routine_ == other.routine_;
  }
  const void* Object() const { return object_; }

 private:
  const void* object_ = nullptr;
  std::array<unsigned char, 2 * sizeof(void*)> routine_{};
  std::function<void(vx::Object*, int)> call_;
};

class TvxNotifyList {
 public:
  int Add(const TvxNotifyEvent& Item);
  void Delete(int Index);
  void Clear() { items_.clear(); }
  int IndexOf(const TvxNotifyEvent& Item) const;
  // Calls every listener present when the call starts, once each; one removed
  // before its turn is not called, one added meanwhile waits for the next call.
  void Call(vx::Object* Sender, int Code) const;
  const TvxNotifyEvent& Get(int Index) const;
  void Put(int Index, const TvxNotifyEvent& Item);
  int Count() const { return static_cast<int>(items_.size()); }

 private:
  void CheckIndex(int Index) const;
  std::vector<TvxNotifyEvent> items_;
};
