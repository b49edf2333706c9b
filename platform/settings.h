// Small values a program keeps across runs, where the system this library comes
// from keeps them in its registry: an INI file per scope (QSettings), a group per
// key path, an entry per value name. The user's scope lives under
// $XDG_CONFIG_HOME, the system's under /etc/xdg (which users may only read).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx {

enum class SettingsScope { User, System };

class Settings {
 public:
  // The key path may use "\" or "/" between its parts. Nothing is written until a
  // value is.
  Settings(SettingsScope Scope, const std::string& KeyPath);
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The bytes of a value; nothing when there is no such value.
  std::optional<std::vector<uint8_t>> ReadBytes(const std::string& Name) const;
  // False when the value could not be stored (a scope the user may not write).
  bool WriteBytes(const std::string& Name, const std::vector<uint8_t>& Data);

  // Tests keep their settings in a folder of their own; empty: the usual folders.
  static void SetFolder(const std::string& Folder);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace vx
