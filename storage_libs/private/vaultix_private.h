// Calls of libvaultix_client.so for the libraries' own tests (exported, not in the public header).
#pragma once

#include "storage_abi/vaultix_client.h"

extern "C" {

// Called on the loop thread each time the client ends a transfer itself (its caller's bound, a
// stall, a cancel), with the socket of the transfer's connection (-1 when none is known yet), once
// that is noted as given up and before libcurl closes the connection: a test makes the server's
// reset arrive in that window, which is otherwise a race. Null: none. Set while no request of the
// client is under way.
typedef void (*vaultix_giving_up_hook)(int socket, void* arg);
VAULTIX_API int32_t vaultix_client_set_giving_up_hook_(vaultix_client* client, vaultix_giving_up_hook hook,
                                                       void* arg);
}
