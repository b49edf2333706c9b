#include <vxcommlib/framework/vxlisteners.h>

#include <algorithm>

int TvxNotifyList::Add(const TvxNotifyEvent& Item) {
  items_.push_back(Item);
  return Count() - 1;
}

void TvxNotifyList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count()) throw EvxListIndexError(Index);
}

void TvxNotifyList::Delete(int Index) {
  CheckIndex(Index);
  items_.erase(items_.begin() + Index);
}

int TvxNotifyList::IndexOf(const TvxNotifyEvent& Item) const {
  const auto it = std::find(items_.begin(), items_.end(), Item);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void TvxNotifyList::Call(vx::Object* Sender, int Code) const {
  // Listeners may add or remove listeners, themselves included, while they are
  // called: positions shift then, so the listeners present at the start are
  // taken by value and each is called when its turn comes if it is still there.
  const std::vector<TvxNotifyEvent> present = items_;
  for (const TvxNotifyEvent& item : present)
    if (IndexOf(item) >= 0) item(Sender, Code);
}

const TvxNotifyEvent& TvxNotifyList::Get(int Index) const {
  CheckIndex(Index);
  return items_[static_cast<size_t>(Index)];
}

void TvxNotifyList::Put(int Index, const TvxNotifyEvent& Item) {
  CheckIndex(Index);
  items_[static_cast<size_t>(Index)] = Item;
}
