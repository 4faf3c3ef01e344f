// A transliteration plug-in installed while a process runs is found by the
// descriptors opened afterwards: a failed load is remembered for a second
// only, so that opening many descriptors does not search for the missing
// file each time.

#include <chrono>
#include <filesystem>
#include <thread>

#include "module.h"

using namespace icvtest;

namespace {

namespace fs = std::filesystem;

TEST(LatePlugin, IsLoadedByDescriptorsOpenedAfterItAppears)
{
    module m(ICV_MODULE_LATE_FILE);
    ASSERT_NE(m.handle, nullptr) << dlerror();
    const fs::path plugin = ICV_LATE_PLUGIN_PATH;
    fs::remove(plugin);
    fs::create_directories(plugin.parent_path());

    void *before = m.open();
    ASSERT_NE(before, ICV_FAILED);
    EXPECT_EQ(static_cast<generic_state *>(before)->translit_handle, nullptr);
    m.close(before);

    fs::copy_file(ICV_TRANSLIT_PLUGIN_FILE, plugin, fs::copy_options::overwrite_existing);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));

    void *after = m.open();
    ASSERT_NE(after, ICV_FAILED);
    EXPECT_NE(static_cast<generic_state *>(after)->translit_handle, nullptr);
    EXPECT_NE(static_cast<generic_state *>(after)->translit_fn, nullptr);
    m.close(after);
    fs::remove(plugin);
}

} // namespace
