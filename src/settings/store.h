#pragma once
// The settings store: one per process, mirrored in settings.json. Readers take a
// copy of the whole record; every change replaces the whole record.
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/error.h"
#include "settings/settings.h"

namespace vestrel::settings {

class Store {
  public:
    // Opens the store in $XDG_CONFIG_HOME/Vestrel (else $HOME/.config/Vestrel),
    // creating the folder. A missing, unreadable or malformed file gives the defaults.
    static Result<std::shared_ptr<Store>> NewStore();
    // The same in a given folder (tests and tools).
    static Result<std::shared_ptr<Store>> NewStoreAt(std::filesystem::path folder);

    // A copy of the current record.
    Settings Get() const;

    // Replaces the record, then writes the file. The record stays replaced even when
    // the write fails; the write error is returned.
    Status Save(Settings settings);

    const std::filesystem::path& Path() const { return path_; }

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

  private:
    explicit Store(std::filesystem::path path);
    Status load();

    const std::filesystem::path path_;
    mutable std::shared_mutex mu_;  // guards settings_
    std::mutex saveMu_;             // one Save at a time, from replacement to file write
    Settings settings_;
};

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
Result<std::filesystem::path> UserConfigFolder();

}  // namespace vestrel::settings
