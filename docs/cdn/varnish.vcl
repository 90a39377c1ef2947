vcl 4.1;

# An edge in front of the origin that serves `ostrel-publish --out DIR`: everything is cached for a
# year except the manifest and its signature, which always come from the origin. The objects below
# downloads/objects/ never change what they serve; the files' own names (downloads/{file},
# downloads/assets/{file}) do change between releases, but only launchers that do not know the
# objects read them, and they check every byte against the manifest.

backend origin {
    .host = "127.0.0.1";
    .port = "8080";
}

sub vcl_recv {
    if (req.method != "GET" && req.method != "HEAD") {
        return (pass);
    }
    if (req.url ~ "^/downloads/manifest\.json(\.minisig)?(\?.*)?$") {
        return (pass);
    }
    # Cached whatever the request says: a launcher's "Cache-Control: no-cache" does not reach the
    # origin, as on most CDNs.
    return (hash);
}

sub vcl_backend_response {
    if (bereq.url ~ "^/downloads/manifest\.json") {
        set beresp.uncacheable = true;
        set beresp.ttl = 0s;
        return (deliver);
    }
    # Only whole answers are kept: a 404 for an object uploaded late must not last a year.
    if (beresp.status != 200) {
        set beresp.uncacheable = true;
        set beresp.ttl = 0s;
        return (deliver);
    }
    set beresp.ttl = 365d;
    set beresp.grace = 0s;
    unset beresp.http.Set-Cookie;
    set beresp.http.Cache-Control = "public, max-age=31536000, immutable";
    return (deliver);
}
