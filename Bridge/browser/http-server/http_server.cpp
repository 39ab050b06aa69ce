#include "Bridge/browser/http-server/http_server.h"

#include <string>

#include "Core/shared-utils/src/logging/logger.h"

namespace brenmoor::service {

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(int port, const std::string&) {
  BRENMOOR_LOG(HttpServer, Info,
               "[HTTP] Web server not available in this build; port " + std::to_string(port) + " not opened");
  return false;
}

void HttpServer::Stop() {}

void HttpServer::SetGrpcBridge(GrpcBridge* bridge) { bridge_.store(bridge, std::memory_order_release); }

std::string HttpServer::GetPendingActiveView() {
  std::lock_guard lock(view_mutex_);
  return pending_active_view_;
}

}  // namespace brenmoor::service
