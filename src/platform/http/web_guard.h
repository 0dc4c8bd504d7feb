#pragma once

// What the web configuration asks of every answer, put in front of the
// router: basic authentication before any path rule (a 404 or a redirect
// tells nothing to a stranger) and the configured extra headers on every
// response, refusals included.

#include "platform/http/message.h"
#include "platform/http/web_config.h"

namespace tessellon::http {

// The handler itself when the configuration asks for nothing.
Handler guardedHandler(const WebConfig& config, Handler inner);

}  // namespace tessellon::http
