// HTTP Basic authentication (RFC 7617): "user:password", UTF-8, in base64 after "Basic ".
'use strict';

module.exports.plugin = {
  authentication: {
    name: 'basic',
    label: 'Basic Auth',
    shortLabel: 'Basic',
    args: [
      { type: 'text', name: 'username', label: 'Username', optional: true },
      { type: 'text', name: 'password', label: 'Password', optional: true, password: true },
    ],
    onApply(_ctx, { values }) {
      const username = values.username == null ? '' : String(values.username);
      const password = values.password == null ? '' : String(values.password);
      const credentials = Buffer.from(`${username}:${password}`, 'utf8').toString('base64');
      return { setHeaders: [{ name: 'Authorization', value: `Basic ${credentials}` }] };
    },
  },
};
