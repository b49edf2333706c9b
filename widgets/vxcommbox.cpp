#include <vxcommlib/widgets/vxcommbox.h>

#include <vxcommlib/platform/system.h>
#include <vxcommlib/serial/vxcomm.h>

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
  fListCount = 0;
  if (Value) {
    vx::DeviceEntries entries;
    Value->GetDeviceList(&entries);
    for (const auto& entry : entries)
      addItem(QString::fromStdString(entry.Text), QVariant::fromValue(entry.Object));
    fListCount = count();
    int current = Value->DeviceIndex();
    if (auto* serial = dynamic_cast<TvxCustomSerialComm*>(Value)) {
      for (const PortEntry& entry : fPortEntries) {
        if (current < 0 && serial->PortName() == entry.path) current = count();
        addItem(entry.caption);
      }
    }
    setCurrentIndex(current);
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

TvxDevice* TvxDeviceBox::Device(int Index) const {
  return itemData(Index).value<TvxDevice*>();
}

void TvxDeviceBox::Reload() {
  SetvxComm(fComm);
}

void TvxDeviceBox::AddPortEntry(const QString& Caption, const std::string& Path) {
  fPortEntries.push_back({Caption, Path});
  Reload();
}

void TvxDeviceBox::Change(int Index) {
  if (!fComm) return;
  try {
    auto* serial = dynamic_cast<TvxCustomSerialComm*>(fComm);
    if (serial && Index >= fListCount && Index - fListCount < static_cast<int>(fPortEntries.size()))
      serial->SetPortName(fPortEntries[static_cast<size_t>(Index - fListCount)].path);
    else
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
    // The entries stay, but the records they carried were the component's.
    for (int i = 0; i < count(); ++i) setItemData(i, QVariant());
  }
}

void TvxDeviceBox::WMDeviceChange(const vx::DeviceChange& Msg) {
  if (fComm) fComm->WMDeviceChange(Msg);
}
