// The main of a test program that needs a session bus of its own: the
// program starts itself again under dbus-run-session, and runs its tests
// there. The bus knows no activation files, so only the build under test
// ever answers, whatever is installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace vktest {

inline int private_bus_main(int argc, char** argv) {
    if (!std::getenv("VK_PRIVATE_BUS")) {
        setenv("VK_PRIVATE_BUS", "1", 1);
        std::string config = "--config-file=" VK_SOURCE_DIR "/tests/support/session-bus.conf";
        std::vector<char*> args{const_cast<char*>("dbus-run-session"), config.data(),
                                const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("dbus-run-session", args.data());
        std::perror("dbus-run-session");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace vktest
