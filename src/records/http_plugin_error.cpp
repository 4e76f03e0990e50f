/*
 * Builds the text of a failed command from the kind and its one detail: four kinds answer the
 * detail alone, three set it into a sentence, and the rest use a fixed text and ignore any detail.
 */
#include "records/http_plugin_error.h"

namespace tolvex::records {

std::string HttpPluginError::display_text() const {
  switch (kind_) {
    case Kind::ClientFailed:
    case Kind::ResponseBuildFailed:
    case Kind::FrameworkError:
    case Kind::NonUtf8Header:
      return detail_;
    case Kind::InvalidHeaderName:
      return "invalid HTTP header name";
    case Kind::InvalidHeaderValue:
      return "failed to parse header value";
    case Kind::UrlNotInScope:
      return "url not allowed on the configured scope: " + detail_;
    case Kind::InvalidMethod:
      return "invalid HTTP method";
    case Kind::UnsupportedScheme:
      return "scheme " + detail_ + " not supported";
    case Kind::RequestCancelled:
      return "Request canceled";
    case Kind::DataUrlUnprocessable:
      return "failed to process data url";
    case Kind::DataUrlUndecodable:
      return "failed to decode data url into bytes";
    case Kind::DangerousSettingsDisabled:
      return "dangerous settings used but are not enabled";
    case Kind::MiddlewareFailed:
      return "middleware error: " + detail_;
  }
  // Reached only if kind_ holds a value outside the enumerators, as every case returns; a string
  // must still be returned here.
  return detail_;
}

}  // namespace tolvex::records
