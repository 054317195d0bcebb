// The response viewer's JSONPath filter: every match of the expression, as a JSON array. Script
// expressions run in the library's own sandboxed evaluator, never through JavaScript's eval: a
// filter typed for a response is no way into the runtime.
'use strict';

const { JSONPath } = require('jsonpath-plus');

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// The library hands its evaluator a filter's script with each `@` name spelled out, so a parse
// error's position counts in that script. These undo the spelling, longest first.
const SPELLED = [
  ['_$_parentProperty', '@parentProperty'],
  ['_$_property', '@property'],
  ['_$_parent', '@parent'],
  ['_$_root', '@root'],
  ['_$_path', '@path'],
  ['_$_v', '@'],
];

// The script as written in the expression, and where `at` in the script stands in it.
function asWritten(script, at) {
  let written = '';
  let position = at;
  for (let i = 0; i < script.length;) {
    const spelled = SPELLED.find(([long]) => script.startsWith(long, i));
    if (spelled) {
      if (i < at) position -= spelled[0].length - spelled[1].length;
      written += spelled[1];
      i += spelled[0].length;
    } else {
      written += script[i];
      i += 1;
    }
  }
  return { written, position };
}

// The library's own sandboxed evaluator, whose parse errors say where in the whole expression
// they are (the filter `[?(@.price <` of `$.store.book[?(@.price <` is at 13, not 0).
function evaluatorFor(expression) {
  const Safe = JSONPath.prototype.safeVm.Script;
  return class PositionedScript {
    constructor(script) {
      try {
        this.script = new Safe(script);
      } catch (error) {
        if (!(error instanceof Error) || typeof error.index !== 'number' || !error.description) throw error;
        const { written, position } = asWritten(script, error.index);
        const start = expression.indexOf(written);
        if (start < 0) throw error;
        throw new Error(`${error.description} at character ${start + position}`);
      }
    }

    runInNewContext(context) {
      return this.script.runInNewContext(context);
    }
  };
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
        const matches = JSONPath({ path: filter, json, wrap: true, eval: evaluatorFor(filter) });
        return { content: JSON.stringify(matches, null, 2) };
      } catch (error) {
        return { content: '', error: `Invalid JSONPath expression: ${errorText(error)}` };
      }
    },
  },
};
