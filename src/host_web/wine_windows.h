// Whether the Windows program runs under wine, for the few things wine has
// not got: a session that ends, owners in its TCP tables. Only where the
// program would otherwise wait for nothing.
#pragma once

namespace quorvel::host_web {

bool runningUnderWine();

}  // namespace quorvel::host_web
