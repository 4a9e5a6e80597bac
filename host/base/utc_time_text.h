// A moment as the admin interface and ovkctl show it: "2026-12-25T04:40:00Z".
#ifndef OVKHOST_UTC_TIME_TEXT_H
#define OVKHOST_UTC_TIME_TEXT_H

#include <ctime>
#include <string>

namespace ovkhost {

std::string UtcTimeText(std::time_t seconds);

} // namespace ovkhost

#endif
