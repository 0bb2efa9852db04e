// Reads [{input, base}] from argv[2], writes what the JavaScript URL class makes of each to argv[3].
'use strict';
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map(({ input, base }) => {
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    return {
      href: url.href, origin: url.origin, protocol: url.protocol, username: url.username,
      password: url.password, host: url.host, hostname: url.hostname, port: url.port,
      pathname: url.pathname, search: url.search, hash: url.hash,
    };
  } catch (e) {
    return null;
  }
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
