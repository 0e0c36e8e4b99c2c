// What a relay subscription allows, derived from the account service's
// answer alone: slots, fixed ports, the plan's name, the free plan, and the
// scope text that tells whether a cached relay token still fits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "accountclient/records.h"
#include "base/timefmt.h"

namespace quorvel::app {

// The port of every fixed-port entry that has one, in the service's order.
std::vector<std::int64_t> fixedPortList(const accountclient::SubscriptionResponse& sub);
// How many fixed ports an active subscription should have; 0 when inactive.
int expectedFixedPortCount(const accountclient::SubscriptionResponse& sub);
// 1 to 9.
int slotCountFromSubscription(const accountclient::SubscriptionResponse& sub);
std::string planNameFromSubscription(const accountclient::SubscriptionResponse& sub);
bool isFreePlanSubscription(const accountclient::SubscriptionResponse& sub);
// The limit is x MB/s (unit empty or "mb/s", within a millionth).
bool numberLimitEqualsMBPerSecond(const accountclient::NumberLimit& limit, double x);

std::string numberLimitScope(const accountclient::NumberLimit& limit);
std::string countLimitScope(const accountclient::CountLimit& limit);
std::string relayTokenScopeFromSubscription(const accountclient::SubscriptionResponse& sub);

// When a relay token answered at `now` expires: its "expiresAt", else now
// plus "expiresInSeconds", else now (use once, never cache).
SystemTime relayTokenExpiresAt(SystemTime now, const accountclient::ClientTokenResponse& response);

}  // namespace quorvel::app
