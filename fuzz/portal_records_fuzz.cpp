// A receive portal's answers and the saved portal part of a job: whatever a
// reader accepts, its writer writes back to text that reads to the same
// record, and the readers never crash on anything else.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantoro/receive/portal/records.hpp"
#include "vantoro/util/json.hpp"

using namespace vantoro;
using namespace vantoro::receive;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

template <typename T, typename Write>
void round_trip(std::string_view text, Result<T> (*read)(const json::Value&), Write write) {
    auto first = json::read_document(text, read);
    if (!first) return;
    json::Writer w;
    write(w, *first);
    auto again = json::read_document(w.text(), read);
    check(again && *again == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    round_trip(text, read_receive, [](json::Writer& w, const Receive& r) { write_receive(w, r); });
    round_trip(text, read_send_info, write_send_info);
    round_trip(text, read_receipt, write_receipt);
    round_trip(text, read_branding, write_branding);
    round_trip(text, read_receipt_file, write_receipt_file);

    // Answers that are read and never written.
    (void)json::read_document(text, read_redeemed);
    (void)json::read_document(text, read_upload_ticket);
    (void)json::read_document(text, read_status);
    return 0;
}
