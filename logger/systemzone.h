#pragma once

// Without TZ, the C library looks at /etc/localtime again on every
// conversion to local time: a stat() for each reading's time, and more for
// its payload. With TZ naming that file, the zone is read once and kept.
// So the logger takes the system's zone as it is at start (daylight saving
// changes still apply, they are in the zone); a zone the user gave in TZ
// is left as it is. Call before any thread starts, since the environment
// is not safe to change while others read it.
void pinSystemTimeZone();
