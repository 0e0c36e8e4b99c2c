/*
 * Pins the Japanese text a user sees for each error code, and the helpers that carry an Err to
 * that text. publicRelayErrorText maps a code, publicErrorText first finds the coded record inside
 * a wrapped Err, and publicClientError returns a new error whose message is the public text.
 * technicalErrorSummary goes the other way and keeps the original code and detail.
 */
#include "app/messages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "clientcore/error.h"

namespace quorvel::app {
namespace {

using clientcore::makeError;

// Codes that share one text. An empty text is a result of its own: the code is known and has
// nothing to show, unlike an unknown code, which gets kDefault.
struct Row {
  std::vector<const char*> codes;
  const char* text;
};

// The texts are spelled out here and not taken from the code under test, so a change of wording
// has to be made in both places. The static local is built on the first call, which keeps the
// returned reference valid.
const std::vector<Row>& expectedTable() {
  static const std::vector<Row> rows = {
      {{"bad_slot"}, "公開番号の指定が不正です。"},
      {{"slot_busy"}, "公開中は設定を変更できません。"},
      {{"slot_stopping"}, "この公開番号は停止処理中です。少し待ってからもう一度お試しください。"},
      {{"already_published"}, "この公開番号はすでに公開処理中です。"},
      {{"bad_local_port"}, "ローカルポートを1〜65535の数字で入力してください。（例：Minecraftは25565）"},
      {{"bad_protocol_mode"}, "モードの指定が不正です。TCP/UDPの選択を確認してください。"},
      {{"bad_port_kind"}, "使用するポートの指定が不正です。固定/ランダムの設定を確認してください。"},
      {{"bad_fixed_port"}, "固定ポートの指定が不正です。固定ポートの設定を確認してください。"},
      {{"fixed_port_in_use"}, "選択した固定ポートは他の公開番号で使用中です。"},
      {{"bad_public_port", "public_port_out_of_range"},
       "公開ポートの指定が不正です。固定/ランダムの設定を確認してください。"},
      {{"public_port_in_use"},
       "選択した公開ポートは現在使用中です。ほかの公開や別端末で同じ固定ポートを公開していないか確認してください。"},
      {{"fixed_port_not_in_token"},
       "このアカウントに割り当てられていない固定ポートです。固定ポートの設定を確認してください。"},
      {{"relay_ports_not_allocated"}, "固定ポートの割当が完了していません。"},
      {{"relay_fixed_ports_invalid"}, "固定ポートの割当を確認できません。サポートへお問い合わせください。"},
      {{"bad_config"}, "Client設定が不正です。ローカルポート、通信モード、公開ポートの設定を確認してください。"},
      {{"config_load_failed"}, "Client設定を読み込めませんでした。"},
      {{"settings_save_failed"}, "ローカル設定を保存できませんでした。"},
      {{"login_required"}, "ログイン状態を確認できません。もう一度ログインしてください。"},
      {{"token_required"}, "公開するにはQuorvelアカウントへのログインが必要です。"},
      {{"bad_credentials"}, "メールアドレスまたはパスワードが正しくありません。"},
      {{"bad_login_input"}, "メールアドレスとパスワードを入力してください。"},
      {{"account_request_failed"}, "Quorvelアカウントとの通信に失敗しました。通信状態を確認してください。"},
      {{"relay_not_subscribed"}, "ポート中継サービスの有効な契約がありません。"},
      {{"relay_status_unknown"}, "ポート中継サービスの契約情報を確認できません。もう一度ログインしてください。"},
      {{"relay_status_unavailable"}, "ポート中継サービスを現在利用できません。"},
      {{"relay_service_unavailable"}, "ポート中継サービスは現在利用できません。"},
      {{"relay_limit_reached"}, "同時公開数の上限に達しています。使用していない公開を停止してください。"},
      {{"relay_connection_failed"},
       "中継サーバーに接続できません。インターネット接続を確認してください。しばらく待っても直らないときは、お知らせを"
       "ご確認ください。"},
      {{"relay_failed"},
       "中継サーバーとの接続が切れました。インターネット接続を確認してください。しばらく待っても直らないときは、お知ら"
       "せをご確認ください。"},
      {{"tcp_disabled", "udp_disabled"}, "通信モードが合っていません。TCP/UDPの選択を確認してください。"},
      {{"auth_failed", "token_expired", "reauth_rejected"},
       "中継用tokenが拒否されました。もう一度ログインしてください。"},
      {{"reauth_token_failed", "reauth_token_unavailable"},
       "中継用tokenを更新できません。保存済みログインの復旧を試しながら再試行しています。"},
      {{"token_grace_expired"},
       "中継用tokenを更新できないまま猶予時間を超えたため公開が停止しました。通信状態またはログイン状態を確認してくださ"
       "い。"},
      {{"tcp_buffer_limit", "tcp_frame_too_large", "bandwidth_wait_failed", "bandwidth_bucket_missing",
        "bandwidth_account_missing", "bandwidth_limit_context_closed"},
       "通信帯域または中継バッファの上限に達しています。しばらく待つか、同時接続数や通信量を減らしてください。"},
      {{"udp_queue_full", "udp_queue_expired"},
       "UDP通信量が一時的に上限を超えています。しばらく待つか、ゲーム側の通信量を減らしてください。"},
      {{"udp_datagram_too_large"},
       "UDPパケットサイズが上限を超えました。ゲーム側の通信設定またはMOD設定を確認してください。"},
      {{"unknown_tcp_stream", "local_tcp_read_failed", "local_tcp_unavailable", "local_tcp_write_failed",
        "local_udp_read_failed", "local_udp_unavailable", "local_udp_write_failed"},
       ""},
  };
  return rows;
}

const char* const kDefault = "サーバーでエラーが発生しています。しばらく経ってから再度お試しください。";

TEST(MessagesTest, EveryListedCodeHasItsText) {
  std::set<std::string> codes;
  for (const Row& row : expectedTable()) {
    for (const char* code : row.codes) {
      codes.insert(code);
      // The message of the error does not matter (fixed_port_in_use aside).
      EXPECT_EQ(publicRelayErrorText(code, ""), row.text) << code;
      // For this code a non-empty message replaces the table's text, so the check with an English
      // detail would not hold.
      if (std::string(code) != "fixed_port_in_use") {
        EXPECT_EQ(publicRelayErrorText(code, "some English detail"), row.text) << code;
      }
      // Codes are compared exactly: another letter case is an unknown code.
      std::string upper = code;
      // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
      // first. "bad_slot" becomes "BAD_SLOT", which is not a listed code.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(publicRelayErrorText(upper, ""), kDefault) << upper;
      // A trailing space also makes the code unknown: the input is not trimmed.
      EXPECT_EQ(publicRelayErrorText(std::string(code) + " ", ""), kDefault) << code;
    }
  }
  // The set drops repeats, so a code listed in two rows would leave the count below 54.
  EXPECT_EQ(codes.size(), 54u);
}

TEST(MessagesTest, UnlistedCodesGetTheDefaultText) {
  // Covers the empty code and a mixed-case "Bad_Slot" next to well-formed codes that have no
  // entry. The message passed along must not reach the user.
  for (const char* code : {"", "session_unavailable", "relay_register_failed", "reauth_required",
                           "unexpected_auth_response", "unexpected_relay_register_response", "Bad_Slot"}) {
    EXPECT_EQ(publicRelayErrorText(code, "message"), kDefault) << code;
  }
}

TEST(MessagesTest, FixedPortInUseKeepsTheSlotMessage) {
  // The message names the port and the slot holding it, which the fixed text cannot do, so it is
  // passed through. With an empty message the general text takes over.
  EXPECT_EQ(publicRelayErrorText("fixed_port_in_use", "固定ポートBは公開番号1で使用中です。"),
            "固定ポートBは公開番号1で使用中です。");
  EXPECT_EQ(publicRelayErrorText("fixed_port_in_use", ""), "選択した固定ポートは他の公開番号で使用中です。");
}

TEST(MessagesTest, PublicErrorTextFindsWrappedRecords) {
  // The record sits one level down, under the "serve relay" context, and its code must still
  // decide the text.
  Err wrapped = Err::Wrap("serve relay", makeError("reauth_rejected", "token rejected"));
  EXPECT_EQ(publicErrorText(wrapped), "中継用tokenが拒否されました。もう一度ログインしてください。");
  // A known code with an empty text stays empty and must not fall back to the default. The next
  // check is the opposite case: an error without a record has no code to look up and gets
  // kDefault.
  EXPECT_EQ(publicErrorText(makeError("local_udp_write_failed", "x")), "");
  EXPECT_EQ(publicErrorText(Err::New("dial tcp: connection refused")), kDefault);
}

TEST(MessagesTest, PublicClientError) {
  // No error in means no error out, so a caller can pass a result on without testing it first.
  EXPECT_FALSE(publicClientError(std::nullopt));

  auto token = publicClientError(Err::Wrap("new client", makeError("token_required", "token is required")));
  ASSERT_TRUE(token);
  auto rec = clientcore::asError(*token);
  ASSERT_TRUE(rec);
  // The code survives for callers that branch on it, while the English message is replaced by the
  // public text.
  EXPECT_EQ(*rec, (clientcore::Error{"token_required", "公開するにはQuorvelアカウントへのログインが必要です。"}));

  auto plain = publicClientError(Err::New("boom"));
  ASSERT_TRUE(plain);
  // Without a record there is no code to keep, so operation_failed stands in and "boom" is not
  // shown.
  EXPECT_EQ(*clientcore::asError(*plain), (clientcore::Error{"operation_failed", kDefault}));
}

TEST(MessagesTest, TechnicalErrorSummary) {
  struct Case {
    std::optional<Err> err;
    std::string want;
  };
  // Code and message are joined with ": ". For a coded record the wrapping context is dropped, so
  // "serve" does not appear in the result. An empty message also drops the separator, but an empty
  // code keeps it, giving ": only a message". An error without a record gives its plain text.
  const Case cases[] = {
      {std::nullopt, ""},
      {makeError("relay_failed", "read: connection reset"), "relay_failed: read: connection reset"},
      {Err::Wrap("serve", makeError("relay_failed", "EOF")), "relay_failed: EOF"},
      {makeError("bad_local_port", ""), "bad_local_port"},
      {makeError("", "only a message"), ": only a message"},
      {Err::New("dial relay daemon: timeout"), "dial relay daemon: timeout"},
  };
  for (const auto& c : cases) EXPECT_EQ(technicalErrorSummary(c.err), c.want) << c.want;
}

}  // namespace
}  // namespace quorvel::app
