// Writes url_cases.inc: each input with what the URL parser of Node gives for
// it with no base URL (its href, or null when it refuses). Run it again with
// `node url_cases.mjs > url_cases.inc` after changing the inputs; the table is
// committed, the C++ test reads only the table.
const inputs = [
  // links as the system hands them over
  "vantoro://ticket/eyJ2IjoxfQ", "VANTORO://ticket/eyJ2IjoxfQ", "VaNtOrO://Ticket/AbC_-",
  "vantoro://eyJ2IjozLCJoIjoiYS5iIn0", "vantoro://eyJ2IjozfQ/", "vantoro://ticket/x?resume=1&again=https%3A%2F%2Fh%2Fp",
  "vantoro://ticket/x#frag", "vantoro:ticket/x", "vantoro:", "vantoro://", "vantoro:///x", "vantoro:////x",
  "  vantoro://ticket/x  ", "\tvan\ntoro://tic\rket/x", "\u0000vantoro://x\u001f", "vantoro://a b/", "vantoro://a%20b/",
  "vantoro://x/a b", "vantoro://h:8443/p", "vantoro://h:99999/p", "vantoro://h:0/p", "vantoro://h:/p",
  "vantoro://[::1]:5/p", "vantoro://[::1/p", "vantoro://ü/p", "vantoro://h/ü?ü#ü", "vantoro://user:pw@h/p",
  "vantoro://@h/p", "vantoro://a@b@h/p", "vantoro://h/a/./b/../c", "vantoro://h/%2e/%2E%2e/x", "vantoro:/a/../..//b",
  "vantoro:/.//p", "vantoro://h\\p", "vantoro://h/\"<>`{}^|", "vantoro://h?'\"<>", "vantoro://h#'\"<>`", "vantoro://h/\u007f\u0080",
  "vantoro://a<b/", "vantoro://a^b/", "vantoro://a|b/", "vantoro://a%b/", "vantoro://A.B/", "vantoro://+/=", "vantoro://h/ 😀",
  // not absolute, or not URLs at all
  "", " ", "ticket/x", "/x", "//h/x", "1a:b", "a", "a:", "-x:y", "a b:c", "é:x", "ticket", "?x", "#x",
  // opaque paths
  "mailto:a@b", "a:b c", "a:b c?d e#f g", "sc:\\../", "javascript:alert(1)", "data:text/plain,hi there",
  // special schemes
  "https://EXAMPLE.com:443/a/../b/./c?q='#f`", "http://h:80", "http://h:081/", "https://h:65536/", "http:h/p", "http:/h/p",
  "http:\\\\h\\a\\b", "https:///h", "http://", "https://@h", "https://u@/", "https://h:/", "https://h:x/",
  "http://0x7f.1/", "http://127.1", "http://0177.0.0.1/", "http://1.2.3.4.5/", "http://1.2.3.256/", "http://4294967295/",
  "http://4294967296/", "http://1.2.3.4./", "http://a.1/", "http://1.a/", "http://09.1/", "http://0x/", "http://ex%41mple.com/",
  "http://a%2Fb/", "http://%zz/", "http://a..b/", "http://./", "http://a_b/", "http://a b/", "http://[::ffff:1.2.3.4]/",
  "http://[1:0:0:2:0:0:0:3]/", "http://[0:0:0:0:0:0:0:0]/", "http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8:9]/",
  "http://[::1.2.3]/", "http://[1::2::3]/", "http://[::01.2.3.4]/", "http://[12345::]/", "http://[::1]x/", "http://[g::1]/",
  "http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://h/%zz/%41", "http://h/a%2fb", "http://h/?a=b&c",
  "ws://h:80/", "wss://h:443/", "ftp://h:21/", "HTTP://H/", "http://u:p@h/", "http://u:@h/", "http://:p@h/", "http://a:b:c@h/",
  "http://h/C:/..", "ws:x", "https://h/ x?y z#w v",
  // file URLs
  "file:///C:/x", "file:C|/x", "file://host/C:/x", "file://localhost/x", "file://LOCALHOST/x", "file:/x", "file:x", "file:",
  "file:///C:/../..", "file:///c|/a/..", "file://C:/x", "file:\\\\h\\x", "file://h:1/x", "file:?q#f",
];
const esc = (s) => {
  let out = "";
  for (const b of Buffer.from(s, "utf8")) {
    if (b === 0x22 || b === 0x5c) out += "\\" + String.fromCharCode(b);
    else if (b >= 0x20 && b < 0x7f && b !== 0x3f) out += String.fromCharCode(b);
    else out += "\\" + b.toString(8).padStart(3, "0");
  }
  return '"' + out + '"sv';
};
console.log("// Written by url_cases.mjs from Node " + process.version + "'s URL parser; do not edit.");
for (const s of inputs) {
  let href = null;
  try { href = new URL(s).href; } catch (e) {}
  console.log(`{${esc(s)}, ${href === null ? "std::nullopt" : esc(href)}},`);
}
