// The response viewer's JSONPath filter: every match of the expression, as a JSON array. Script
// expressions run in the library's own sandboxed evaluator, never through JavaScript's eval: a
// filter typed for a response is no way into the runtime.
'use strict';

const { JSONPath } = require('jsonpath-plus');

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

module.exports.plugin = {
  filter: {
    name: 'JSONPath',
    onFilter(_ctx, { filter, content }) {
      let json;
      try {
        json = JSON.parse(content);
      } catch (error) {
        return { content: '', error: `The body is not JSON: ${errorText(error)}` };
      }
      try {
        const matches = JSONPath({ path: filter, json, wrap: true, eval: 'safe' });
        return { content: JSON.stringify(matches, null, 2) };
      } catch (error) {
        return { content: '', error: `Invalid JSONPath expression: ${errorText(error)}` };
      }
    },
  },
};
