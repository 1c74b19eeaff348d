#pragma once
// The one-time fetch of the configuration a join link grants (for a preview
// before the link is saved): one bare request per target, the answer's
// digest and server proof checked; nothing stays open afterwards.

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/context/subscription_link.h"
#include "qel_core/managed_config/control_task.h"
#include "qel_core/protocol/control_response.h"

namespace qel_core::managed_config {

inline constexpr std::string_view kPreviewHashMismatch = "订阅链接服务端返回的配置内容哈希不匹配";
inline constexpr std::string_view kPreviewProofInvalid = "订阅链接服务端凭据校验失败";
inline constexpr std::string_view kPreviewUnsupported = "服务端不支持订阅链接配置获取协议";
inline constexpr std::string_view kPreviewNoServer = "没有可用的订阅链接配置服务端";

// Targets are tried in order until one answers with a verified envelope;
// otherwise the last attempt's error.
boost::asio::awaitable<base::Result<protocol::SubscriptionConfigEnvelope>>
fetch_subscription_config(context::SubscriptionLink link, Timings timings = {});

}  // namespace qel_core::managed_config
