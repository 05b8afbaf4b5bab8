#include "vantoro/tls/added_certificates.hpp"

#include <mutex>
#include <shared_mutex>

#include "vantoro/tls/client_config.hpp"

namespace vantoro::tls {

namespace {
// Never destroyed: detached threads may still build clients while the
// process runs its exit handlers.
std::shared_mutex& list_lock() {
    static std::shared_mutex& m = *new std::shared_mutex;
    return m;
}
std::vector<Der>& list() {
    static std::vector<Der>& certificates = *new std::vector<Der>;
    return certificates;
}
}  // namespace

void set_added_certificates(std::vector<Der> certificates) {
    std::vector<Der> old;
    {
        std::unique_lock lock(list_lock());
        old.swap(list());
        list() = std::move(certificates);
    }
    // Taken only after the list's lock is released: a configuration build
    // holds the cache's mutex while it reads the list.
    detail::drop_cached_client_config();
}

std::vector<Der> added_certificates() {
    std::shared_lock lock(list_lock());
    return list();
}

}  // namespace vantoro::tls
