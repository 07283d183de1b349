// The settings file as it is read at start-up: any text in settings.json must give a
// store (the defaults for a malformed file) whose record survives a save and reload.
#include "settings/settings.h"

#include <fstream>

#include "fuzz_util.h"
#include "settings/store.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto in = fuzz::AsText(data, size);
    static const settings::Settings defaults = settings::Settings::Defaults();

    // The codec alone: decoding onto the defaults, encoding and decoding again is stable.
    settings::Settings fromText = defaults;
    if (auto value = json::Parse(in)) fromText = settings::Settings::FromJson(*value, defaults);
    auto reparsed = json::Parse(fromText.Encode());
    FUZZ_CHECK(reparsed.has_value());
    FUZZ_CHECK(settings::Settings::FromJson(*reparsed, defaults) == fromText);

    // The store reading the same text from its file.
    auto folder = fuzz::ScratchDir() / "store";
    std::filesystem::create_directories(folder);
    {
        std::ofstream f(folder / "settings.json", std::ios::binary | std::ios::trunc);
        f.write(in.data(), std::streamsize(in.size()));
    }
    auto store = settings::Store::NewStoreAt(folder);
    FUZZ_CHECK(store.has_value());
    settings::Settings loaded = (*store)->Get();
    FUZZ_CHECK(loaded == fromText);
    FUZZ_CHECK((*store)->Save(loaded).has_value());
    auto reopened = settings::Store::NewStoreAt(folder);
    FUZZ_CHECK(reopened.has_value());
    FUZZ_CHECK((*reopened)->Get() == loaded);
    return 0;
}
