// Components: the root of event senders, enumeration sets, the library's
// exceptions and components with owners and removal notification.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vx {

// Root of every object that can be an event's sender.
class Object {
 public:
  virtual ~Object() = default;
};

// A set of the members of an enumeration whose values are 0, 1, 2, ...
template <class E>
class EnumSet {
 public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> members) {
    for (E m : members) Include(m);
  }
  static constexpr EnumSet FromBits(uint32_t bits) {
    EnumSet s;
    s.bits_ = bits;
    return s;
  }
  constexpr bool Contains(E m) const { return bits_ & Bit(m); }
  constexpr void Include(E m) { bits_ |= Bit(m); }
  constexpr void Exclude(E m) { bits_ &= ~Bit(m); }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint32_t Bits() const { return bits_; }
  constexpr bool operator==(const EnumSet&) const = default;

 private:
  static constexpr uint32_t Bit(E m) { return 1u << static_cast<unsigned>(m); }
  uint32_t bits_ = 0;
};

}  // namespace vx

// The general exception of the library.
class EvxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by an operation that a base class leaves to its descendants.
class EvxAbstractError : public EvxError {
 public:
  explicit EvxAbstractError(const std::string& method) : EvxError("Abstract Error: " + method) {}
};

// Raised for a list index out of range.
class EvxListIndexError : public EvxError {
 public:
  explicit EvxListIndexError(int index)
      : EvxError("List index out of bounds (" + std::to_string(index) + ")") {}
};

enum TOperation { opInsert, opRemove };
enum TComponentStateFlag { csLoading, csDesigning, csDestroying };
using TComponentState = vx::EnumSet<TComponentStateFlag>;

using TNotifyEvent = std::function<void(vx::Object* Sender)>;

// An owner destroys what it owns, newest first. Components that refer to each
// other ask for a free notification and clear their reference in Notification.
class TvxComponent : public vx::Object {
 public:
  explicit TvxComponent(TvxComponent* AOwner);
  ~TvxComponent() override;
  TvxComponent(const TvxComponent&) = delete;
  TvxComponent& operator=(const TvxComponent&) = delete;

  TvxComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string Value) { name_ = std::move(Value); }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TvxComponent* Components(int Index) const;

  TComponentState ComponentState() const { return state_; }
  // Marks the component as being loaded: property setters only store their values
  // until Loaded applies them.
  void BeginLoading() { state_.Include(csLoading); }
  // Design mode: opening a device is only tried.
  void SetDesigning(bool Value);
  virtual void Loaded();

  // Asks AComponent to call this component's Notification when it is destroyed.
  void FreeNotification(TvxComponent* AComponent);
  void RemoveFreeNotification(TvxComponent* AComponent);
  // Told when a component this one registered with (or owns, or shares an owner
  // with) is inserted or removed. Overrides call this first.
  virtual void Notification(TvxComponent* AComponent, TOperation Operation);

  void DestroyComponents();

 protected:
  // Sends the removal notifications. A class whose members its peers may touch
  // from their Notification calls this first in its destructor, while those
  // members still exist; later calls do nothing.
  void NotifyRemoval();

 private:
  void InsertComponent(TvxComponent* AComponent);
  void RemoveComponent(TvxComponent* AComponent);
  void RemoveNotify(TvxComponent* AComponent);

  TvxComponent* owner_ = nullptr;
  std::string name_;
  TComponentState state_;
  bool removalSent_ = false;
  std::vector<TvxComponent*> components_;
  std::vector<TvxComponent*> freeNotifies_;
};
