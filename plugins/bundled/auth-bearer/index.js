// Bearer token authentication (RFC 6750): the token after a prefix, "Bearer" unless another is
// given (some services want "Token" or none at all).
'use strict';

module.exports.plugin = {
  authentication: {
    name: 'bearer',
    label: 'Bearer Token',
    shortLabel: 'Bearer',
    args: [
      { type: 'text', name: 'token', label: 'Token', optional: true, password: true },
      { type: 'text', name: 'prefix', label: 'Prefix', optional: true, placeholder: 'Bearer' },
    ],
    onApply(_ctx, { values }) {
      const token = values.token == null ? '' : String(values.token).trim();
      const prefix = values.prefix == null ? 'Bearer' : String(values.prefix).trim();
      const value = [prefix, token].filter((part) => part !== '').join(' ');
      return { setHeaders: [{ name: 'Authorization', value }] };
    },
  },
};
