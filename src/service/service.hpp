// The lab service's HTTP side: the one HTTP client of the program (with the
// time limits every call to the service uses), the stored API key and its
// validation, the version manifest, diagnostics uploads' transport, session
// screenshots, and the presigned upload of builds with the metadata that
// describes them. The service socket lives beside it in `websocket`.
#pragma once

#include "service/apikey.hpp"
#include "service/http.hpp"
#include "service/meta.hpp"
#include "service/s3.hpp"
#include "service/screenshots.hpp"
#include "service/version.hpp"
