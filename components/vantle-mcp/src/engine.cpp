// The engine: its settings, swapped whole while it serves, and a request
// answered from its head (head.cpp) and then its body (framing.cpp, with
// the methods of methods.cpp).
#include <vantle/mcp/engine.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vantle::mcp {

namespace asio = boost::asio;

Engine::Engine(EngineSettings settings) : settings_(std::make_shared<const EngineSettings>(std::move(settings))) {}

void Engine::update(EngineSettings settings) {
  settings_.store(std::make_shared<const EngineSettings>(std::move(settings)));
}

asio::awaitable<HttpReply> Engine::handle(HttpRequest req) const {
  HeadVerdict verdict = check_head(req);
  if (verdict.answer) co_return std::move(*verdict.answer);
  co_return co_await answer(std::move(req), verdict);
}

HttpReply Engine::handle_now(HttpRequest request) const {
  asio::io_context io;
  auto fut = asio::co_spawn(io, handle(std::move(request)), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace vantle::mcp
