#include "ctl/socket_unit.h"

#include <gtest/gtest.h>

namespace ovkctl {
namespace {

TEST(UnitShow, StreamsStatesAndTheServicesListen) {
    UnitState socket = ParseUnitShow("Listen=127.0.0.1:9090 (Stream)\n"
                                     "Listen=/run/x.fifo (FIFO)\n"
                                     "Listen=[::1]:9090 (Stream)\n"
                                     "Listen=127.0.0.1:53 (Datagram)\n"
                                     "LoadState=loaded\nActiveState=active\nSubState=listening\n");
    EXPECT_TRUE(socket.loaded);
    EXPECT_EQ(socket.activeState, "active");
    EXPECT_EQ(socket.subState, "listening");
    EXPECT_EQ(socket.streams, (std::vector<std::string>{"127.0.0.1:9090", "[::1]:9090"}));
    EXPECT_FALSE(socket.execListen);

    struct Case {
        const char *execStart;
        std::optional<std::string> listen;
    };
    const Case cases[] = {
        {"{ path=/usr/bin/ovkhost ; argv[]=/usr/bin/ovkhost --plugin p --listen 127.0.0.1:8181 "
         "--admin-socket /run/ovkhost/admin.sock ; ignore_errors=no ; pid=0 }",
         "127.0.0.1:8181"},
        {"{ path=/usr/bin/ovkhost ; argv[]=/usr/bin/ovkhost --listen=[::1]:8282 ; "
         "ignore_errors=no }",
         "[::1]:8282"},
        {"{ path=/usr/bin/ovkhost ; argv[]=/usr/bin/ovkhost --idle-exit 300 ; ignore_errors=no }",
         std::nullopt},
        // The option's name alone at the end names no address.
        {"{ path=/usr/bin/ovkhost ; argv[]=/usr/bin/ovkhost --listen ; ignore_errors=no }",
         std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        UnitState service =
            ParseUnitShow(std::string("LoadState=loaded\nExecStart=") + c.execStart + "\n");
        EXPECT_EQ(service.execListen, c.listen) << c.execStart;
    }
    UnitState missing = ParseUnitShow("LoadState=not-found\nActiveState=inactive\n");
    EXPECT_FALSE(missing.loaded);
    EXPECT_TRUE(missing.streams.empty());
}

} // namespace
} // namespace ovkctl
