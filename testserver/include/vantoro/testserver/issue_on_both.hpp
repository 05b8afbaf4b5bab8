#pragma once
// A ticket good on the transfer ports and on the ticket API at once, both
// serving and receiving the same files.

#include "vantoro/testserver/ticket_api.hpp"
#include "vantoro/testserver/transfer_server.hpp"

namespace vantoro::testserver {

// Issues the ticket on the transfer ports and admits it on the ticket API.
// Several items arrive as one folder under the ticket's name, as the
// transfer ports store them; a named one-file upload shares its part file
// with the wire session, so ranges sent beside that session are written
// there. `spec` names the HTTPS port itself.
TransferTicket issue_on_both(TransferServer& server, TicketApi& api, TransferSpec spec);

}  // namespace vantoro::testserver
