/*
 * Keeps named byte values in an INI store through QSettings. The store is either the platform's
 * user or system location under the organization name, or user.conf or system.conf in the folder
 * given to SetFolder. Each Settings object opens its store when constructed and puts its key path,
 * with backslashes turned to slashes, in front of every name.
 */
#include <vxcommlib/platform/settings.h>

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <memory>

namespace vx {
namespace {

constexpr const char* kOrganization = "vxCommLib";

// SetFolder must run before a Settings is built, since the constructor picks the store.
std::string& Folder() {
  static std::string folder;
  return folder;
}

std::unique_ptr<QSettings> OpenSettings(SettingsScope Scope) {
  if (Folder().empty())
    return std::make_unique<QSettings>(
        QSettings::IniFormat,
        Scope == SettingsScope::User ? QSettings::UserScope : QSettings::SystemScope,
        kOrganization);
  const char* file = Scope == SettingsScope::User ? "/user.conf" : "/system.conf";
  return std::make_unique<QSettings>(QString::fromStdString(Folder() + file), QSettings::IniFormat);
}

}  // namespace

struct Settings::Impl {
  std::unique_ptr<QSettings> settings;
  QString group;
  // For example, group "a/b" and name "x" give "a/b/x".
  QString Key(const std::string& Name) const { return group + "/" + QString::fromStdString(Name); }
};

Settings::Settings(SettingsScope Scope, const std::string& KeyPath) : d_(std::make_unique<Impl>()) {
  d_->settings = OpenSettings(Scope);
  d_->group = QString::fromStdString(KeyPath).replace('\\', '/');
}

Settings::~Settings() = default;

std::optional<std::vector<uint8_t>> Settings::ReadBytes(const std::string& Name) const {
  const QVariant value = d_->settings->value(d_->Key(Name));
  // A missing key gives nullopt, which differs from an empty value.
  if (!value.isValid()) return std::nullopt;
  const QByteArray bytes = value.toByteArray();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool Settings::WriteBytes(const std::string& Name, const std::vector<uint8_t>& Data) {
  d_->settings->setValue(d_->Key(Name), QByteArray(reinterpret_cast<const char*>(Data.data()),
                                                   static_cast<qsizetype>(Data.size())));
  // Syncing at once lets status() report a write that failed.
  d_->settings->sync();
  return d_->settings->status() == QSettings::NoError;
}

void Settings::SetFolder(const std::string& Value) {
  Folder() = Value;
}

}  // namespace vx
