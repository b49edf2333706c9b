// The device list half of the device base: records kept in the order of their
// numbers, and the hot-plug messages that ask for the list again.

#include <vxcommlib/framework/vxbaseio.h>

// Returns nullptr instead of throwing for any index outside the list; with three devices, both -1
// and 3 give nullptr.
TvxDevice* TvxBaseIO::GetDevice(int Index) const {
  if (Index < 0 || Index >= GetDeviceCount()) return nullptr;
  return slDevices[static_cast<size_t>(Index)].Object;
}

// Compares pointers only, so a different device with the same Data is not found; -1 when absent.
int TvxBaseIO::IndexOfDevice(const TvxDevice* aDevice) const {
  for (size_t i = 0; i < slDevices.size(); ++i)
    if (slDevices[i].Object == aDevice) return static_cast<int>(i);
  return -1;
}

// Finds the first entry whose device has the given Data (the port number for serial ports); it
// reads Object->Data for each entry, so every entry must hold a device; -1 when none matches.
int TvxBaseIO::IndexOfDeviceData(int Number) const {
  for (size_t i = 0; i < slDevices.size(); ++i)
    if (slDevices[i].Object->Data == Number) return static_cast<int>(i);
  return -1;
}

// Appends at the end whatever the Data, so the index is always the last position; DeviceInsert is
// what keeps the list ordered by Data.
int TvxBaseIO::DeviceAdd(TvxDevice* Device) {
  slDevices.push_back({Device->NameFriendly, Device});
  Device->fIndex = GetDeviceCount() - 1;
  Device->fParent = this;
  return Device->fIndex;
}

int TvxBaseIO::DeviceInsert(TvxDevice* Device) {
  // Fast path: with Data 1, 3, 5 in the list, a device with Data 7 is simply appended at index 3.
  if (slDevices.empty() || slDevices.back().Object->Data < Device->Data) return DeviceAdd(Device);
  for (size_t i = 0; i < slDevices.size(); ++i) {
    const int data = slDevices[i].Object->Data;
    // A Data already present is refused with -1: the device is not added and its parent and index
    // stay unset.
    if (data == Device->Data) return -1;
    if (data > Device->Data) {
      // The device goes before the first larger Data: inserting 4 into 1, 3, 5 puts it at index 2.
      slDevices.insert(slDevices.begin() + static_cast<ptrdiff_t>(i),
                       {Device->NameFriendly, Device});
      Device->fParent = this;
      // Every entry from the insertion point on has moved one place, so each fIndex is renumbered;
      // in the example the device with Data 5 becomes index 3.
      for (size_t j = i; j < slDevices.size(); ++j)
        slDevices[j].Object->fIndex = static_cast<int>(j);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void TvxBaseIO::DeviceListLoad() {
  // Throws EvxAbstractError, so GetDeviceList on an empty list throws unless a device kind
  // supplies its own loading.
  throw EvxAbstractError("DeviceListLoad");
}

void TvxBaseIO::DeviceListClear() {
  // Devices are deleted only when flClearDeviceListWithFree is set; otherwise only the entries go.
  if (flClearDeviceListWithFree)
    for (auto& entry : slDevices) delete entry.Object;
  slDevices.clear();
}

void TvxBaseIO::GetDeviceList(vx::DeviceEntries* L) {
  // Loads only when the list is empty; L may be nullptr to just trigger the load.
  if (slDevices.empty()) DeviceListLoad();
  if (L) *L = slDevices;
}

void TvxBaseIO::SetDeviceIndex(int) {
  // The index is ignored: listeners only receive ncDeviceListChanged.
  DoNotify(ncDeviceListChanged);
}

int TvxBaseIO::GetDeviceIndex() {
  throw EvxAbstractError("GetDeviceIndex");
}

bool TvxBaseIO::WMDeviceChange(const vx::DeviceChange& Msg) {
  using vx::DeviceChangeEvent;
  const bool portCameOrWent =
      (Msg.Event == DeviceChangeEvent::Arrival || Msg.Event == DeviceChangeEvent::RemoveComplete) &&
      Msg.Type == vx::DeviceChangeType::Port;
  // Only port arrival, port removal and node changes trigger a reload through Update and return
  // true; an arrival of any other type returns false.
  if (!portCameOrWent && Msg.Event != DeviceChangeEvent::NodesChanged) return false;
  Update();
  return true;
}
