// Turns curl command lines into HTTP requests that send what curl sends: method, URL, headers,
// the data options and files, forms, cookies and cookie files, uploads, Basic authentication,
// and the request settings some options stand for (-k, -L, -m, the HTTP version). What a request
// record cannot hold is named in the request's description, one warning per difference.
// Files named on the line are read when the line is imported, from the program's working
// directory (the caller's for an in-process `quib call`), except the bodies that stay files:
// an upload (-T), a lone --data-binary @file and form files, which are read when sent.
'use strict';

const { commands } = require('./shell_words');
const { CurlCommand } = require('./curl_command');

const NAME = '@quib/importer-curl';

// Each request set of the commands that start with `curl` (--next starts another): its words
// and the shell expansions of its command.
function curlCommands(text) {
  const groups = [];
  for (const { words, expansions } of commands(text)) {
    if (words[0] !== 'curl') continue;
    let group = { args: [], expansions };
    groups.push(group);
    for (const word of words.slice(1)) {
      if (word === '--next' || word === '-:') {
        group = { args: [], expansions };
        groups.push(group);
      } else {
        group.args.push(word);
      }
    }
  }
  return groups.filter((group) => group.args.length > 0);
}

function importCurl(text) {
  if (typeof text !== 'string' || !/^\s*curl(\s|$)/.test(text)) return null;
  const made = [];
  for (const { args, expansions } of curlCommands(text)) {
    const command = new CurlCommand();
    command.readOptions(args);
    if (expansions.length) {
      command.warn(`${expansions.join(', ')} ${expansions.length > 1 ? 'are' : 'is'} read as written, where curl gets ` +
        "the shell's expansion");
    }
    made.push({ command, requests: command.toRequests(made.reduce((n, { requests }) => n + requests.length, 0)) });
  }
  const httpRequests = made.flatMap(({ requests }) => requests);
  if (!httpRequests.length) return null;
  // A pasted line becomes one request, the first.
  if (httpRequests.length > 1) {
    made.find(({ requests }) => requests.length).command.warn(`the line makes ${httpRequests.length} requests ` +
      '(more URLs, --next or more curl commands); pasted, it keeps only the first');
  }
  for (const { command, requests } of made) {
    if (!command.warnings.length) continue;
    const description = `Imported from curl with differences: ${command.warnings.join('; ')}.`;
    for (const request of requests) request.description = description;
  }
  return { resources: { httpRequests } };
}

module.exports.plugin = {
  importer: {
    name: NAME,
    onImport(_ctx, { text }) {
      return importCurl(text);
    },
  },
};
module.exports.importCurl = importCurl;
