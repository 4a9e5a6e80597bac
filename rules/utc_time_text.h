// A moment as the admin interface and ovkctl show it: "2026-12-25T04:40:00Z".
#ifndef OVK_RULES_UTC_TIME_TEXT_H
#define OVK_RULES_UTC_TIME_TEXT_H

#include <ctime>
#include <string>

namespace ovk::rules {

std::string UtcTimeText(std::time_t seconds);

} // namespace ovk::rules

#endif
