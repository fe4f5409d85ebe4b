// Temporary answers for the route handlers whose real definitions are still
// being written; each group moves to its own file when it arrives.
#include "http/http_session.h"

