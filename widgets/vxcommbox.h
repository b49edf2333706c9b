// The device box: a drop-down list bound to a device component, showing the
// component's device list with its selected device. Picking an entry selects that
// device; the box reloads whenever the component's list or selection changes.
// Everything here runs on the main thread.
#pragma once

#include <QComboBox>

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

  // Rebuilds the list from the bound component.
  void Reload();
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
};
