#include "platform/platform.h"

// Placeholder until the request scanner lands: scans nothing.
int bounded_scan(const char*, size_t, const char*, ...) { return -1; }
