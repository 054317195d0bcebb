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

// The words of each command that starts with `curl`; --next starts another request set.
function curlCommands(text) {
  const groups = [];
  for (const words of commands(text)) {
    if (words[0] !== 'curl') continue;
    let group = [];
    groups.push(group);
    for (const word of words.slice(1)) {
      if (word === '--next' || word === '-:') {
        group = [];
        groups.push(group);
      } else {
        group.push(word);
      }
    }
  }
  return groups.filter((group) => group.length > 0);
}

function importCurl(text) {
  if (typeof text !== 'string' || !/^\s*curl(\s|$)/.test(text)) return null;
  const httpRequests = [];
  for (const args of curlCommands(text)) {
    const command = new CurlCommand();
    command.readOptions(args);
    const requests = command.toRequests(httpRequests.length);
    if (command.warnings.length) {
      const description = `Imported from curl with differences: ${command.warnings.join('; ')}.`;
      for (const request of requests) request.description = description;
    }
    httpRequests.push(...requests);
  }
  if (!httpRequests.length) return null;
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
