#include "lib/stand_in.hpp"
#include "lib/commands.hpp"

namespace velmora {

void register_vrim_http_commands(CommandTable& table) {
  for (const char* n : {"vrim_client_http_post", "vrim_client_http_post_stream", "vrim_client_http_post_stream_cancel",
                        "vrim_client_http_get"})
    add_stand_in(table, n, CommandMode::Async);
}

}  // namespace velmora
