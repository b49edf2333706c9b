// The device box: a drop-down list bound to a device component, showing the
// component's device list with its selected device. Picking an entry selects that
// device; the box reloads whenever the component's list or selection changes.
// Each entry of the component's list carries its device record as the item's data
// (a TvxDevice*, role Qt::UserRole), for programs that read the box.
// Ports no list shows (a pseudo-terminal) can be added by path: they follow the
// list and stay there whichever port is picked. Everything here runs on the main
// thread.
#pragma once

#include <QComboBox>
#include <string>
#include <vector>

#include <vxcommlib/framework/vxclasses.h>

class TvxDeviceBox : public QComboBox, public TvxComponent {
  Q_OBJECT

 public:
  explicit TvxDeviceBox(QWidget* parent = nullptr);
  ~TvxDeviceBox() override;

  TvxBaseIO* vxComm() const { return fComm; }
  // Binds the box (nullptr unbinds it) and shows the component's list.
  void SetvxComm(TvxBaseIO* Value);
  bool ResetOnChanged() const { return fReset; }
  void SetResetOnChanged(bool Value) { fReset = Value; }

  // The record behind the entry at Index; nullptr for an added port entry, for an
  // index out of range, and once the component is gone (its records went with it).
  TvxDevice* Device(int Index) const;
  // Rebuilds the list from the bound component.
  void Reload();
  // Adds an entry after the component's list for the serial port at Path; picking
  // it opens the port by that path. Nothing for a component that is no serial port.
  void AddPortEntry(const QString& Caption, const std::string& Path);
  void Notification(TvxComponent* AComponent, TOperation Operation) override;
  // Passes a hot-plug report to the bound component; the box's window forwards them.
  void WMDeviceChange(const vx::DeviceChange& Msg);

 signals:
  // The user picked an entry and the bound component took it.
  void Changed();

 private:
  void Change(int Index);
  void DeviceNotify(vx::Object* Sender, int Code);
  TvxNotifyEvent Listener() { return {this, &TvxDeviceBox::DeviceNotify}; }
  void Unbind();

  TvxBaseIO* fComm = nullptr;
  bool fReset = false;
  struct PortEntry {
    QString caption;
    std::string path;
  };
  std::vector<PortEntry> fPortEntries;
  int fListCount = 0;  // the entries of the component's list, before fPortEntries
};
