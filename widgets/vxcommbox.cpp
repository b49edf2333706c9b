#include <vxcommlib/widgets/vxcommbox.h>

#include <vxcommlib/platform/system.h>

TvxDeviceBox::TvxDeviceBox(QWidget* parent) : QComboBox(parent), TvxComponent(nullptr) {
  setEditable(false);
  // Only the user's pick selects a device: the box's own reloads change the
  // current index too, but never emit activated.
  connect(this, &QComboBox::activated, this, &TvxDeviceBox::Change);
}

TvxDeviceBox::~TvxDeviceBox() {
  Unbind();
}

void TvxDeviceBox::SetvxComm(TvxBaseIO* Value) {
  // A box leaves the component it was bound to, also when it moves to another
  // one: a listener left behind would be called after the box is gone.
  if (fComm && fComm != Value) Unbind();
  clear();
  setCurrentIndex(-1);
  if (Value) {
    vx::DeviceEntries entries;
    Value->GetDeviceList(&entries);
    for (const auto& entry : entries) addItem(QString::fromStdString(entry.Text));
    setCurrentIndex(Value->DeviceIndex());
    Value->NotifyAdd(Listener());
    FreeNotification(Value);
  }
  fComm = Value;
}

void TvxDeviceBox::Unbind() {
  if (!fComm) return;
  fComm->NotifyDelete(Listener());
  RemoveFreeNotification(fComm);
  fComm = nullptr;
}

void TvxDeviceBox::Reload() {
  SetvxComm(fComm);
}

void TvxDeviceBox::Change(int Index) {
  if (!fComm) return;
  try {
    fComm->SetDeviceIndex(Index);
  } catch (const std::exception& e) {
    // The component may have taken the pick before it failed (a port that does
    // not open): the box shows what the component now holds.
    Reload();
    vx::ShowErrorMessage(e.what());
    return;
  }
  emit Changed();
}

void TvxDeviceBox::DeviceNotify(vx::Object*, int Code) {
  if (Code == ncDeviceListChanged) Reload();
}

void TvxDeviceBox::Notification(TvxComponent* AComponent, TOperation Operation) {
  TvxComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent && AComponent == fComm) {
    fComm = nullptr;
    setCurrentIndex(-1);
  }
}

void TvxDeviceBox::WMDeviceChange(const vx::DeviceChange& Msg) {
  if (fComm) fComm->WMDeviceChange(Msg);
}
