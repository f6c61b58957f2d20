#pragma once
// The bridge's way to the program: its calls, written on the channel's socket.
#include <JavaScriptCore/JavaScript.h>

#include "page_link.hpp"

namespace velmora::page {

// Writes what the socket takes of the bridge's calls; false once the program's end is gone.
bool write_calls(PageLink& link);

// The function through which the page's bridge sends a call: one call's JSON text, framed with
// its length (4 bytes, little endian). Written at once when the socket takes it, else as soon as
// it can. False when the channel is gone or the document is not the page's any more. A function
// of the engine's own interface, whose object holds the offer: the call's text goes from the
// engine's string into the record without the GLib interface's wrappers.
JSValueRef send_call(JSContextRef js, JSObjectRef function, JSObjectRef, size_t count, const JSValueRef args[],
                     JSValueRef*);

}  // namespace velmora::page
