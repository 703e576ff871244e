// Regenerates url_cases.inc from Node's built-in WHATWG `URL` class:
//   node tests/unit/api/gen_url_cases.mjs > tests/unit/api/url_cases.inc
// The table is checked in; the tests never run Node.
const parseCases = [
  // [input, base]
  ["https://api.example.com", null],
  ["https://api.example.com/", null],
  ["HTTPS://API.Example.COM:443/", null],
  ["http://localhost:8000", null],
  ["http://LOCALHOST:80/", null],
  ["http://127.0.0.1:8000/", null],
  ["http://127.1:8000", null],
  ["http://0x7f.0.0.1/", null],
  ["http://0177.0.0.1/", null],
  ["http://2130706433/", null],
  ["http://127.0.0.1.:5000", null],
  ["http://[::1]:8000", null],
  ["http://[0:0:0:0:0:0:0:1]/", null],
  ["http://[::ffff:127.0.0.1]/", null],
  ["http://[2001:DB8:0:0:1:0:0:1]/", null],
  ["http://[1:0:0:2::3:0]/", null],
  ["http://[::]/", null],
  ["http://[1::]/", null],
  ["http://[::1]x/", null],
  ["http://[::1/", null],
  ["http://[1:2:3:4:5:6:7:8:9]/", null],
  ["http://[::1.2.3]/", null],
  ["  https://example.com/  ", null],
  ["\t\nhttps://exa\nmple.com/a\tb", null],
  ["\u0000 https://example.com\u001f", null],
  ["https://example.com:0443/", null],
  ["https://example.com:00443/x", null],
  ["https://example.com:65535", null],
  ["https://example.com:65536", null],
  ["https://example.com:8a", null],
  ["https://example.com:", null],
  ["https://example.com:/x", null],
  ["https://user@example.com", null],
  ["https://:@example.com", null],
  ["https://@example.com", null],
  ["https://user:pa:ss@example.com/", null],
  ["https://a@b@example.com/", null],
  ["https://us er:p@ss@example.com/", null],
  ["https://example.com?", null],
  ["https://example.com#", null],
  ["https://example.com/?q=1#f", null],
  ["https://example.com/a/b/../c/./d", null],
  ["https://example.com/a/%2e%2E/b/%2e", null],
  ["https://example.com/a b/c\"d<e>f`g{h}i^j", null],
  ["https://example.com/?a b'c\"d<e>", null],
  ["https://example.com/#a b`c\"d<e>", null],
  ["https://example.com/ä?ö#ü", null],
  ["https://example.com\\a\\b", null],
  ["https:example.com", null],
  ["https:/example.com", null],
  ["https:///example.com", null],
  ["http://", null],
  ["https://", null],
  ["https://exa mple.com", null],
  ["https://exa%20mple.com", null],
  ["https://EXA%41mple.com/", null],
  ["https://exa<mple.com", null],
  ["https://exa_mple.com/", null],
  ["https://xn--nxasmq6b.com/", null],
  ["https://bücher.example/", null],
  ["https://BÜCHER.example/", null],
  ["https://faß.de/", null],
  ["https://studio.example\u0000ä.other/", null],
  ["https://studio.example%00ä.other/", null],
  ["https://1.2.3.4.5/", null],
  ["https://1.2.3.256/", null],
  ["https://256.0.0.1/", null],
  ["https://0x100000000/", null],
  ["https://1.2.3.09/", null],
  ["https://foo.09/", null],
  ["https://foo.0x/", null],
  ["https://foo.bar.1/", null],
  ["https://./", null],
  ["https://../", null],
  ["example.com", null],
  ["localhost:8000", null],
  ["//example.com", null],
  ["/path", null],
  ["", null],
  ["ftp://example.com:21/", null],
  ["ws://example.com:80/", null],
  ["wss://example.com:443/x", null],
  ["file:///home/u/a.txt", null],
  ["file://localhost/etc/passwd", null],
  ["file://host/share/x", null],
  ["file:C:/x", null],
  ["file:///C|/x/../..", null],
  ["mailto:someone@example.com", null],
  ["tel:+911234567890", null],
  ["javascript:alert(1)", null],
  ["data:text/html,<b>x</b>", null],
  ["about:blank", null],
  ["blob:https://studio.example.com/uuid-1", null],
  ["blob:https://studio.example.com:8443/uuid-1", null],
  ["blob:ftp://x/y", null],
  ["blob:bogus", null],
  ["foo://Host:99/p?q#f", null],
  ["foo://[::1]/", null],
  ["foo:/a/b/../c", null],
  ["foo:  opaque path  ", null],
  ["foo://ho^st/", null],
  ["foo://ho%st/", null],
  ["foo:///x", null],
  ["web+app:x", null],
  ["a1+-.:b", null],
  ["1a:b", null],
  ["HTTP://EXAMPLE.COM/PATH", null],
  ["https://example.com/./a/../../b", null],
  ["https://example.com/..", null],
  ["https://example.com/a/..", null],
  ["https://example.com/a/.", null],
  ["https://example.com//a//b", null],
  // relative references
  ["dashboard", "https://studio.example.com"],
  ["dashboard", "https://studio.example.com/"],
  ["dashboard", "https://studio.example.com/app"],
  ["dashboard", "https://studio.example.com/app/"],
  ["dashboard", "https://studio.example.com/app/x?q=1#h"],
  ["login", "http://localhost:3000/"],
  ["../x", "https://example.com/a/b/c"],
  ["/x", "https://example.com/a/b"],
  ["//other.com/x", "https://example.com/a"],
  ["?q", "https://example.com/a?z#f"],
  ["#h", "https://example.com/a?z#f"],
  ["", "https://example.com/a?z#f"],
  ["https:x", "https://example.com/a/b"],
  ["http:x", "https://example.com/a/b"],
  ["\\\\x\\y", "https://example.com/a"],
  ["x", "mailto:a@b"],
  ["#x", "mailto:a@b"],
  ["x", "file:///C:/a/b"],
  ["/x", "file:///C:/a/b"],
  ["..", "file:///C:/"],
  ["foo:bar", "https://example.com/"],
  ["x", "foo://h/a/b"],
];

const setterCases = [
  // [url, setter, value]
  ["https://api.example.com/", "host", "example.com"],
  ["https://api.example.com:8443/", "host", "example.com"],
  ["https://api.example.com:8443/", "hostname", "example.com"],
  ["https://api.example.com/", "host", ""],
  ["https://api.example.com/", "hostname", ""],
  ["https://api.example.com/", "host", "x.com:99"],
  ["https://api.example.com/", "hostname", "x.com:99"],
  ["https://api.example.com/", "host", "x.com/p?q"],
  ["https://api.example.com/", "host", "exa mple"],
  ["https://api.example.com/", "host", "[::1]"],
  ["https://api.example.com/", "host", "127.1"],
  ["https://api.api.example.com/", "host", "api.example.com"],
  ["http://localhost:8000/", "port", "3000"],
  ["http://127.0.0.1:8000/", "port", "3000"],
  ["https://localhost:8000/", "port", "443"],
  ["https://localhost:8000/", "port", ""],
  ["https://localhost:8000/", "port", "3000abc"],
  ["https://localhost:8000/", "port", "abc"],
  ["https://localhost:8000/", "port", "70000"],
  ["mailto:a@b", "port", "80"],
  ["file:///x", "port", "80"],
  ["https://example.com/a/b?q#f", "pathname", "/"],
  ["https://example.com/a/b?q#f", "pathname", ""],
  ["https://example.com/a", "pathname", "x y/../z?#"],
  ["foo://h/a", "pathname", ""],
  ["foo:opaque", "pathname", "/x"],
  ["https://example.com/a?q#f", "search", ""],
  ["https://example.com/a?q#f", "search", "?"],
  ["https://example.com/a?q#f", "search", "a b#c"],
  ["https://example.com/a?q#f", "hash", ""],
  ["https://example.com/a?q#f", "hash", "#"],
  ["https://example.com/a?q#f", "hash", "x y"],
  ["foo:opaque  ?q", "search", ""],
  ["foo:opaque  #f", "hash", ""],
];

const out = [];
const esc = (s) => {
  if (s === null || s === undefined) return "NO_BASE";
  let r = '"';
  for (const b of Buffer.from(s, "utf8")) {
    if (b === 0x22) r += '\\"';
    else if (b === 0x5c) r += "\\\\";
    else if (b >= 0x20 && b < 0x7f && b !== 0x3f) r += String.fromCharCode(b);
    else r += '\\x' + b.toString(16).padStart(2, "0") + '""';
  }
  return "S(" + r + '")';
};
out.push("// Generated by gen_url_cases.mjs with Node " + process.version + " (WHATWG URL). Do not edit.");
out.push("// {input, base, ok, href, protocol, username, password, hostname, port, pathname, search, hash, origin}");
out.push("static const UrlCase kUrlCases[] = {");
for (const [input, base] of parseCases) {
  let u = null;
  try { u = base === null ? new URL(input) : new URL(input, base); } catch (e) { u = null; }
  if (!u) {
    out.push(`    {${esc(input)}, ${esc(base)}, false, S(""), S(""), S(""), S(""), S(""), S(""), S(""), S(""), S(""), S("")},`);
  } else {
    out.push(`    {${esc(input)}, ${esc(base)}, true, ${[u.href, u.protocol, u.username, u.password, u.hostname, u.port, u.pathname, u.search, u.hash, u.origin].map(esc).join(", ")}},`);
  }
}
out.push("};");
out.push("");
out.push("// {url, setter, value, href after}");
out.push("static const UrlSetterCase kUrlSetterCases[] = {");
for (const [url, setter, value] of setterCases) {
  const u = new URL(url);
  u[setter] = value;
  out.push(`    {${esc(url)}, ${esc(setter)}, ${esc(value)}, ${esc(u.href)}},`);
}
out.push("};");
console.log(out.join("\n"));
