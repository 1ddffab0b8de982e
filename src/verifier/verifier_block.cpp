#include "verifier/verifier.h"

// Placeholder until the SRP engine lands: no verifier block can be made, so
// five-line requests are refused.
int32_t make_verifier_block(const char*, uint8_t*) { return -1; }

void print_message(const char*) {}
