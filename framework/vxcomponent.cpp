/*
 * Implements ownership and removal notification: the constructor joins the owner's list, and the
 * destructor first notifies every linked peer and leaves its owner, then deletes what it owns.
 * Free-notification links are stored on both sides, so whichever component dies first tells the
 * other, and the survivor drops the link.
 */
#include <vxcommlib/framework/vxcomponent.h>

#include <algorithm>

TvxComponent::TvxComponent(TvxComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

TvxComponent::~TvxComponent() {
  // Runs before DestroyComponents, so peers and the owner are told while this component is still
  // whole.
  NotifyRemoval();
  DestroyComponents();
}

TvxComponent* TvxComponent::Components(int Index) const {
  if (Index < 0 || Index >= ComponentCount()) throw EvxListIndexError(Index);
  return components_[static_cast<size_t>(Index)];
}

void TvxComponent::SetDesigning(bool Value) {
  if (Value)
    state_.Include(csDesigning);
  else
    state_.Exclude(csDesigning);
}

void TvxComponent::Loaded() {
  state_.Exclude(csLoading);
}

void TvxComponent::FreeNotification(TvxComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  // Both sides remember each other, so that whichever goes first tells the other.
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), AComponent) == freeNotifies_.end())
    freeNotifies_.push_back(AComponent);
  auto& theirs = AComponent->freeNotifies_;
  if (std::find(theirs.begin(), theirs.end(), this) == theirs.end()) theirs.push_back(this);
}

void TvxComponent::RemoveFreeNotification(TvxComponent* AComponent) {
  if (!AComponent) return;
  RemoveNotify(AComponent);
  AComponent->RemoveNotify(this);
}

void TvxComponent::RemoveNotify(TvxComponent* AComponent) {
  std::erase(freeNotifies_, AComponent);
}

void TvxComponent::Notification(TvxComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent) RemoveNotify(AComponent);
  // Owned components hear of their siblings too.
  const auto owned = components_;
  for (auto it = owned.rbegin(); it != owned.rend(); ++it)
    if (std::find(components_.begin(), components_.end(), *it) != components_.end())
      (*it)->Notification(AComponent, Operation);
}

void TvxComponent::NotifyRemoval() {
  if (removalSent_) return;
  removalSent_ = true;
  state_.Include(csDestroying);
  while (!freeNotifies_.empty()) {
    TvxComponent* other = freeNotifies_.back();
    freeNotifies_.pop_back();
    // The peer drops its back-link before it is told, so it never calls back into this dying
    // component.
    other->RemoveNotify(this);
    other->Notification(this, opRemove);
  }
  if (owner_) owner_->RemoveComponent(this);
}

// Each deleted child's destructor removes it from components_ through RemoveComponent, which ends
// the loop; newest goes first.
void TvxComponent::DestroyComponents() {
  while (!components_.empty()) delete components_.back();
}

void TvxComponent::InsertComponent(TvxComponent* AComponent) {
  components_.push_back(AComponent);
  AComponent->owner_ = this;
  Notification(AComponent, opInsert);
}

void TvxComponent::RemoveComponent(TvxComponent* AComponent) {
  std::erase(components_, AComponent);
  AComponent->owner_ = nullptr;
  Notification(AComponent, opRemove);
}
