/*
 * Maps error codes to the Japanese text a user sees. Coded client errors go through one lookup
 * table, which publicRelayErrorText reads and on which publicErrorText and publicClientError
 * build; account service errors go through a smaller table in publicAccountError, which can also
 * change the code. technicalErrorSummary bypasses both and keeps the original message. The tables
 * are built once, on first use, and only read afterwards.
 */
#include "app/messages.h"

#include <map>
#include <unordered_map>

#include "accountclient/api_error.h"
#include "clientcore/error.h"

namespace quorvel::app {

namespace {

const std::unordered_map<std::string_view, std::string_view>& messageTable() {
  static const auto table = [] {
    std::unordered_map<std::string_view, std::string_view> t;
    auto add = [&t](std::initializer_list<std::string_view> codes, std::string_view text) {
      // emplace keeps the first text when a code is listed twice, so a later duplicate has no
      // effect. The stored views stay valid because the codes and texts are string literals.
      for (auto c : codes) t.emplace(c, text);
    };
    add({"bad_slot"}, "公開番号の指定が不正です。");
    add({"slot_busy"}, "公開中は設定を変更できません。");
    add({"slot_stopping"}, "この公開番号は停止処理中です。少し待ってからもう一度お試しください。");
    add({"already_published"}, "この公開番号はすでに公開処理中です。");
    add({"bad_local_port"}, "ローカルポートを1〜65535の数字で入力してください。（例：Minecraftは25565）");
    add({"bad_protocol_mode"}, "モードの指定が不正です。TCP/UDPの選択を確認してください。");
    add({"bad_port_kind"}, "使用するポートの指定が不正です。固定/ランダムの設定を確認してください。");
    add({"bad_fixed_port"}, "固定ポートの指定が不正です。固定ポートの設定を確認してください。");
    add({"fixed_port_in_use"}, "選択した固定ポートは他の公開番号で使用中です。");
    add({"bad_public_port", "public_port_out_of_range"},
        "公開ポートの指定が不正です。固定/ランダムの設定を確認してください。");
    add({"public_port_in_use"},
        "選択した公開ポートは現在使用中です。ほかの公開や別端末で同じ固定ポートを公開していないか確認してください。");
    add({"fixed_port_not_in_token"},
        "このアカウントに割り当てられていない固定ポートです。固定ポートの設定を確認してください。");
    add({"relay_ports_not_allocated"}, "固定ポートの割当が完了していません。");
    add({"relay_fixed_ports_invalid"}, "固定ポートの割当を確認できません。サポートへお問い合わせください。");
    add({"bad_config"}, "Client設定が不正です。ローカルポート、通信モード、公開ポートの設定を確認してください。");
    add({"config_load_failed"}, "Client設定を読み込めませんでした。");
    add({"settings_save_failed"}, "ローカル設定を保存できませんでした。");
    add({"login_required"}, "ログイン状態を確認できません。もう一度ログインしてください。");
    add({"token_required"}, "公開するにはQuorvelアカウントへのログインが必要です。");
    add({"bad_credentials"}, "メールアドレスまたはパスワードが正しくありません。");
    add({"bad_login_input"}, "メールアドレスとパスワードを入力してください。");
    add({"account_request_failed"}, "Quorvelアカウントとの通信に失敗しました。通信状態を確認してください。");
    add({"relay_not_subscribed"}, "ポート中継サービスの有効な契約がありません。");
    add({"relay_status_unknown"}, "ポート中継サービスの契約情報を確認できません。もう一度ログインしてください。");
    add({"relay_status_unavailable"}, "ポート中継サービスを現在利用できません。");
    add({"relay_service_unavailable"}, "ポート中継サービスは現在利用できません。");
    add({"relay_limit_reached"}, "同時公開数の上限に達しています。使用していない公開を停止してください。");
    add({"relay_connection_failed"},
        "中継サーバーに接続できません。インターネット接続を確認してください。しばらく待っても直らないときは、お知らせを"
        "ご確認ください。");
    add({"relay_failed"},
        "中継サーバーとの接続が切れました。インターネット接続を確認してください。しばらく待っても直らないときは、お知ら"
        "せをご確認ください。");
    add({"tcp_disabled", "udp_disabled"}, "通信モードが合っていません。TCP/UDPの選択を確認してください。");
    add({"auth_failed", "token_expired", "reauth_rejected"},
        "中継用tokenが拒否されました。もう一度ログインしてください。");
    // App::handleClientEvent drops these two codes before asking for a text, so this one shows
    // only when an error with such a code comes by another path.
    add({"reauth_token_failed", "reauth_token_unavailable"},
        "中継用tokenを更新できません。保存済みログインの復旧を試しながら再試行しています。");
    add({"token_grace_expired"},
        "中継用tokenを更新できないまま猶予時間を超えたため公開が停止しました。通信状態またはログイン状態を確認してくだ"
        "さい。");
    add({"tcp_buffer_limit", "tcp_frame_too_large", "bandwidth_wait_failed", "bandwidth_bucket_missing",
         "bandwidth_account_missing", "bandwidth_limit_context_closed"},
        "通信帯域または中継バッファの上限に達しています。しばらく待つか、同時接続数や通信量を減らしてください。");
    add({"udp_queue_full", "udp_queue_expired"},
        "UDP通信量が一時的に上限を超えています。しばらく待つか、ゲーム側の通信量を減らしてください。");
    add({"udp_datagram_too_large"},
        "UDPパケットサイズが上限を超えました。ゲーム側の通信設定またはMOD設定を確認してください。");
    // Failures of single local connections and streams: nothing to show.
    add({"unknown_tcp_stream", "local_tcp_read_failed", "local_tcp_unavailable", "local_tcp_write_failed",
         "local_udp_read_failed", "local_udp_unavailable", "local_udp_write_failed"},
        "");
    return t;
  }();
  return table;
}

}  // namespace

std::string publicRelayErrorText(std::string_view code, std::string_view message) {
  // The caller's specific message wins here; when it is empty, the general text from the table is
  // used.
  if (code == "fixed_port_in_use" && !message.empty()) return std::string(message);
  const auto& table = messageTable();
  auto it = table.find(code);
  // A code listed with an empty text is found and gives the empty string; only an unlisted code
  // gets the default. handleClientEvent relies on the difference to leave out its log line.
  if (it == table.end()) return DefaultErrorText;
  return std::string(it->second);
}

std::string publicErrorText(const Err& err) {
  if (auto rec = clientcore::asError(err)) return publicRelayErrorText(rec->Code, rec->Message);
  return DefaultErrorText;
}

std::optional<Err> publicClientError(const std::optional<Err>& err) {
  if (!err) return std::nullopt;
  if (auto rec = clientcore::asError(*err)) {
    // The code survives, so translating the result again gives the same text: the lookup goes by
    // code, and for "fixed_port_in_use" the kept message is returned as it is.
    return clientcore::makeError(rec->Code, publicRelayErrorText(rec->Code, rec->Message));
  }
  return clientcore::makeError("operation_failed", DefaultErrorText);
}

// Needs the error as it was before publicClientError, which replaces the message with the user's
// text. Code "relay_failed" with message "eof" gives "relay_failed: eof".
std::string technicalErrorSummary(const std::optional<Err>& err) {
  if (!err) return {};
  if (auto rec = clientcore::asError(*err)) {
    if (rec->Message.empty()) return rec->Code;
    return rec->Code + ": " + rec->Message;
  }
  return err->text();
}

}  // namespace quorvel::app

namespace quorvel::app {

std::optional<Err> publicAccountError(const std::optional<Err>& err) {
  if (!err) return std::nullopt;
  static const std::map<std::string, std::pair<std::string, std::string>> table = {
      {"unauthorized", {"login_required", "ログイン状態を確認できません。もう一度ログインしてください。"}},
      {"csrf_mismatch", {"login_required", "ログイン状態を確認できません。もう一度ログインしてください。"}},
      {"csrf_required", {"login_required", "ログイン状態を確認できません。もう一度ログインしてください。"}},
      {"bad_credentials", {"bad_credentials", "メールアドレスまたはパスワードが正しくありません。"}},
      {"relay_not_subscribed", {"relay_not_subscribed", "ポート中継サービスの有効な契約がありません。"}},
      {"relay_fixed_ports_invalid",
       {"relay_fixed_ports_invalid", "固定ポートの割当を確認できません。サポートへお問い合わせください。"}},
      {"relay_ports_not_allocated", {"relay_ports_not_allocated", "固定ポートの割当が完了していません。"}},
      {"relay_service_unavailable", {"relay_service_unavailable", "ポート中継サービスは現在利用できません。"}},
  };
  // A listed service code may be renamed on the way, as "csrf_mismatch" becomes "login_required".
  // Unlisted codes, and errors that carry no service record, fall through to the shared result
  // below.
  if (auto api = accountclient::asAPIError(*err)) {
    if (auto it = table.find(api->Code); it != table.end()) {
      return clientcore::makeError(it->second.first, it->second.second);
    }
  }
  // Passing this result to publicClientError would swap in the longer text that messageTable holds
  // for the same code.
  return clientcore::makeError("account_request_failed", "Quorvelアカウントとの通信に失敗しました。");
}

// Ask this about the error before publicAccountError has translated it: that turns these three
// codes into "login_required", which is not matched here.
bool isAccountSessionError(const Err& err) {
  auto api = accountclient::asAPIError(err);
  return api && (api->Code == "unauthorized" || api->Code == "csrf_mismatch" || api->Code == "csrf_required");
}

}  // namespace quorvel::app
