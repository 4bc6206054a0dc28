// The checks that keep pages of other sites and rebound host names away
// from the console: the Host header, Origin and Sec-Fetch-Site.
#pragma once

#include "web/web_http.h"

// While listening on loopback only a local Host header is served, so a page
// from elsewhere cannot reach the console through DNS rebinding.
bool hostAllowed(const HttpRequest& req, bool loopbackListener);
// True when an Origin is present and names another host or port than Host.
bool originDiffersFromHost(const HttpRequest& req);
// A request a page of another site made: its browser says so, or its
// Origin names another host than Host.
bool isCrossSiteRequest(const HttpRequest& req);
