// One -F form field as curl reads it: the content word (in double quotes it may hold ;), its
// ;type= and ;filename= parameters, and the type curl guesses from a file's name.
'use strict';

const path = require('node:path');

// curl's guesses for a form file's type; anything else is application/octet-stream.
const FILE_TYPES = {
  '.gif': 'image/gif', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.png': 'image/png',
  '.svg': 'image/svg+xml', '.txt': 'text/plain', '.htm': 'text/html', '.html': 'text/html',
  '.pdf': 'application/pdf', '.xml': 'application/xml',
};

// A form field's content word and its ;type= and ;filename= parameters, as curl reads them: a
// word in double quotes may hold ; (with \" and \\ escaped), else it ends at ; or `separator`
// and loses the blanks around it. The parameters after ;type= that curl does not know belong to
// the type (;type=text/html;charset=utf-8). `unsupported` lists the ;headers= and ;encoder= given.
function formParams(text, separator) {
  const readWord = (from) => {
    let start = from;
    while (text[start] === ' ' || text[start] === '\t') start += 1;
    if (text[start] === '"') {
      let word = '';
      let i = start + 1;
      while (i < text.length && text[i] !== '"') {
        if (text[i] === '\\' && (text[i + 1] === '"' || text[i + 1] === '\\')) i += 1;
        word += text[i++];
      }
      while (i < text.length && text[i] !== ';' && text[i] !== separator) i += 1;
      return { word, end: i };
    }
    let end = start;
    while (end < text.length && text[end] !== ';' && (!separator || text[end] !== separator)) end += 1;
    return { word: text.slice(start, end).replace(/[ \t]+$/, ''), end };
  };
  const first = readWord(0);
  const result = { word: first.word, unsupported: [], more: false };
  let i = first.end;
  let typeStart = -1;  // while the type may still grow, where it starts
  while (i < text.length) {
    if (text[i] === separator) {
      result.more = true;
      break;
    }
    i += 1;  // the ;
    while (text[i] === ' ' || text[i] === '\t') i += 1;
    let end = i;
    while (end < text.length && !';='.includes(text[end]) && text[end] !== separator) end += 1;
    const key = text[end] === '=' ? text.slice(i, end).toLowerCase() : '';
    if (typeStart >= 0 && !['filename', 'headers', 'encoder'].includes(key)) {
      while (end < text.length && text[end] !== ';' && text[end] !== separator) end += 1;
      result.type = text.slice(typeStart, end).replace(/[ \t]+$/, '');
      i = end;
      continue;
    }
    typeStart = -1;
    // curl skips parameters it does not know, as this does.
    if (!key) {
      i = end;
      continue;
    }
    const param = readWord(end + 1);
    if (key === 'type') {
      result.type = param.word;
      typeStart = end + 1;
      while (text[typeStart] === ' ' || text[typeStart] === '\t') typeStart += 1;
    } else if (key === 'filename') result.filename = param.word;
    else if (key === 'headers' || key === 'encoder') result.unsupported.push(`;${key}=`);
    i = param.end;
  }
  return result;
}

// The type curl gives a form file: guessed from the name it is sent with, else from the local
// file's name, else application/octet-stream.
function guessType(filename, file) {
  const guess = (name) => FILE_TYPES[path.extname(name).toLowerCase()];
  return guess(filename) ?? guess(file) ?? 'application/octet-stream';
}

module.exports = { formParams, guessType };
