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

const CLOSER = { '[': ']', '(': ')' };

// The library reads an expression whose bracket is left open as if it were closed (`$.a[0` as
// `$.a[0]`), or blames what stands before the end: an open bracket is refused here, naming what
// is missing. Within brackets, quoted names and a backtick's escaped character are passed over.
// Outside them a `]` closes nothing (the library drops it from a dot's name, `$.headers]` reading
// as `$.headers` and `$.a]b` as `$.ab`), and a `)` nothing right after a bracket's end
// (`$.a[0])`); a dot's name may hold a `)` elsewhere.
function bracketError(expression) {
  const open = [];
  let closed = -1;
  for (let i = 0; i < expression.length; i += 1) {
    const c = expression[i];
    if (c === '`') {
      i += 1;
    } else if (open.length === 0) {
      if (c === '[') open.push(i);
      if (c === ']' || (c === ')' && closed === i - 1)) return `the \`${c}\` at character ${i} closes nothing`;
    } else if (c === "'" || c === '"') {
      let end = i + 1;
      while (end < expression.length && expression[end] !== c) end += expression[end] === '\\' ? 2 : 1;
      if (end >= expression.length) return `the \`${c}\` at character ${i} is not closed: \`${c}\` is missing`;
      i = end;
    } else if (c === '[' || c === '(') {
      open.push(i);
    } else if (c === ']' || c === ')') {
      const at = open.pop();
      const expected = CLOSER[expression[at]];
      if (expected !== c) return `\`${c}\` at character ${i} where \`${expected}\` closes the \`${expression[at]}\` at character ${at}`;
      closed = i;
    }
  }
  if (open.length === 0) return null;
  const missing = open.map((at) => CLOSER[expression[at]]).reverse().join('');
  const opened = open.map((at) => `\`${expression[at]}\` at character ${at}`).reverse().join(' and the ');
  return `\`${missing}\` is missing at the end: the ${opened} ${open.length > 1 ? 'are' : 'is'} not closed`;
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
      const unclosed = bracketError(filter);
      if (unclosed) return { content: '', error: `Invalid JSONPath expression: ${unclosed}` };
      try {
        const matches = JSONPath({ path: filter, json, wrap: true, eval: evaluatorFor(filter) });
        return { content: JSON.stringify(matches, null, 2) };
      } catch (error) {
        return { content: '', error: `Invalid JSONPath expression: ${errorText(error)}` };
      }
    },
  },
};
