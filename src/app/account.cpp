// Login, logout and the account's subscription.
#include "app/app.h"
#include "clientcore/error.h"

namespace quorvel::app {

namespace {

Err notYetAvailable() {
  return clientcore::makeError("not_available", "この操作はまだ利用できません。");
}

}  // namespace

LoginSecurityState App::GetLoginSecurityState() {
  return {};
}

AccountActionResult App::LoginAccount(const AccountLoginInput&) {
  return slotErrorResult(notYetAvailable(), false);
}

AccountActionResult App::LogoutAccount() {
  return slotErrorResult(notYetAvailable(), false);
}

AccountActionResult App::RefreshAccountSubscription() {
  return slotErrorResult(notYetAvailable(), false);
}

SlotActionResult App::StartSlot(std::int64_t, const SlotInput&) {
  return slotErrorResult(notYetAvailable(), false);
}

SlotActionResult App::StopSlot(std::int64_t) {
  return slotErrorResult(notYetAvailable(), false);
}

App::~App() {
  shutdown();
}

void App::shutdown() {}

}  // namespace quorvel::app
