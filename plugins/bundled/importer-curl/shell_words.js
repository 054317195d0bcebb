// Splits pasted shell text into commands of words, as a POSIX shell (bash for $'...') reads it:
// quotes, backslash escapes, line continuations, comments, and the ends of commands (a new
// line, ; & && || |). Redirections are dropped with their targets. Nothing is expanded:
// variables, command substitutions and globs stay as written, since the importer cannot know
// what the user's shell would make of them; the expansions a shell would make are listed.
'use strict';

class ShellSyntaxError extends Error {}

// ANSI-C escapes of $'...'.
const C_ESCAPES = { a: '\x07', b: '\b', e: '\x1b', E: '\x1b', f: '\f', n: '\n', r: '\r', t: '\t', v: '\v',
  '\\': '\\', "'": "'", '"': '"', '?': '?' };

function ansiC(text, start) {
  let out = '';
  let i = start;
  while (i < text.length && text[i] !== "'") {
    if (text[i] !== '\\' || i + 1 >= text.length) {
      out += text[i++];
      continue;
    }
    const c = text[i + 1];
    let match;
    if (C_ESCAPES[c] !== undefined) {
      out += C_ESCAPES[c];
      i += 2;
    } else if ((match = /^x([0-9a-fA-F]{1,2})/.exec(text.slice(i + 1)))) {
      out += String.fromCharCode(parseInt(match[1], 16));
      i += 1 + match[0].length;
    } else if ((match = /^(u[0-9a-fA-F]{1,4}|U[0-9a-fA-F]{1,8})/.exec(text.slice(i + 1)))) {
      out += String.fromCodePoint(parseInt(match[1].slice(1), 16));
      i += 1 + match[0].length;
    } else if ((match = /^[0-7]{1,3}/.exec(text.slice(i + 1)))) {
      out += String.fromCharCode(parseInt(match[0], 8) & 0xff);
      i += 1 + match[0].length;
    } else {
      out += `\\${c}`;
      i += 2;
    }
  }
  if (i >= text.length) throw new ShellSyntaxError("The command has an unterminated $' quote");
  return { value: out, end: i + 1 };
}

const SEPARATORS = new Set([';', '&', '|', '\n']);

// The expansion a shell makes of the text at `i` (a `$` or a backquote, outside single
// quotes) as written, or null for a `$` that stays a `$`.
function expansionAt(text, i) {
  if (text[i] === '`') return '`...`';
  const next = text[i + 1] ?? '';
  if (next === '(') return '$(...)';
  if (next === '{') {
    const close = text.indexOf('}', i);
    return close < 0 ? '${' : text.slice(i, close + 1);
  }
  const name = /^[A-Za-z_][A-Za-z0-9_]*|^[0-9@*#?$!-]/.exec(text.slice(i + 1));
  return name ? `$${name[0]}` : null;
}

// Commands, each its words and the expansions a shell would make in them. Throws
// ShellSyntaxError for an unterminated quote.
function commands(input) {
  const text = input.replace(/\r\n/g, '\n');
  const result = [[]];
  const expansions = [new Set()];
  const noteExpansion = (at) => {
    const found = expansionAt(text, at);
    if (found) expansions[expansions.length - 1].add(found);
  };
  let word = null;  // null: between words
  let skipNext = false;  // the word after a redirection is its target
  const endWord = () => {
    if (word === null) return;
    if (skipNext) skipNext = false;
    else result[result.length - 1].push(word);
    word = null;
  };
  const endCommand = () => {
    endWord();
    skipNext = false;
    if (result[result.length - 1].length) {
      result.push([]);
      expansions.push(new Set());
    }
  };

  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '\\') {
      if (text[i + 1] === '\n') {
        i += 2;  // a continuation joins the lines
        continue;
      }
      word = (word ?? '') + (text[i + 1] ?? '');
      i += 2;
    } else if (c === "'") {
      const close = text.indexOf("'", i + 1);
      if (close < 0) throw new ShellSyntaxError("The command has an unterminated ' quote");
      word = (word ?? '') + text.slice(i + 1, close);
      i = close + 1;
    } else if (c === '$' && text[i + 1] === "'") {
      const quoted = ansiC(text, i + 2);
      word = (word ?? '') + quoted.value;
      i = quoted.end;
    } else if (c === '"') {
      let value = '';
      i += 1;
      while (i < text.length && text[i] !== '"') {
        if (text[i] === '\\' && i + 1 < text.length && '$`"\\\n'.includes(text[i + 1])) {
          if (text[i + 1] !== '\n') value += text[i + 1];
          i += 2;
        } else {
          if (text[i] === '$' || text[i] === '`') noteExpansion(i);
          value += text[i++];
        }
      }
      if (i >= text.length) throw new ShellSyntaxError('The command has an unterminated " quote');
      word = (word ?? '') + value;
      i += 1;
    } else if (c === '#' && word === null) {
      while (i < text.length && text[i] !== '\n') i += 1;
    } else if (SEPARATORS.has(c)) {
      // `>&` and `&>` belong to redirections, not to the end of a command.
      if (c === '&' && text[i + 1] === '>') {
        endWord();
        i += 1;
        continue;
      }
      endCommand();
      i += 1;
    } else if (c === '<' || c === '>') {
      // A file descriptor number before the operator (2>) is part of it, not a word.
      if (word !== null && /^\d+$/.test(word)) word = null;
      endWord();
      while (i < text.length && '<>&|'.includes(text[i])) i += 1;
      // `2>&1`: the target is a descriptor written right after the operator.
      const descriptor = /^(\d+|-)(?=\s|$|[;&|])/.exec(text.slice(i));
      if (text[i - 1] === '&' && descriptor) i += descriptor[0].length;
      else skipNext = true;
    } else if (c === ' ' || c === '\t') {
      endWord();
      i += 1;
    } else {
      if (c === '$' || c === '`') noteExpansion(i);
      word = (word ?? '') + c;
      i += 1;
    }
  }
  endWord();
  return result.map((words, n) => ({ words, expansions: [...expansions[n]] })).filter(({ words }) => words.length > 0);
}

module.exports = { commands, ShellSyntaxError };
