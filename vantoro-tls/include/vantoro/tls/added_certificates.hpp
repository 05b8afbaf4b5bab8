#pragma once
// The certificates the user added to what the program trusts: one list for the
// whole process, replaced only as a whole.

#include <vector>

#include "vantoro/tls/certificate.hpp"

namespace vantoro::tls {

// Replaces the list; HTTPS clients built from now on trust the new list, those
// built before keep what they were given.
void set_added_certificates(std::vector<Der> certificates);

// A copy of the current list, in order.
std::vector<Der> added_certificates();

}  // namespace vantoro::tls
