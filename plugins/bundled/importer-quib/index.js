// Imports Quib's own export document (the text `cmd_export_data` answers). The records go to the
// planner as they were exported; each record's exported id is its source key, so importing the
// same document again into the same workspace updates what the first import made.
'use strict';

const LISTS = ['workspaces', 'environments', 'folders', 'httpRequests', 'grpcRequests', 'websocketRequests'];

function exportDocument(text) {
  if (typeof text !== 'string' || !text.includes('quibSchema')) return null;
  let document;
  try {
    document = JSON.parse(text);
  } catch {
    return null;
  }
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  if (!isObject(document) || typeof document.quibSchema !== 'number' || !isObject(document.resources)) return null;
  return document;
}

module.exports.plugin = {
  importer: {
    name: '@quib/importer-quib',
    onImport(_ctx, { text }) {
      const document = exportDocument(text);
      if (!document) return null;
      const resources = {};
      const sourceKeys = {};
      for (const list of LISTS) {
        const records = Array.isArray(document.resources[list]) ? document.resources[list] : [];
        resources[list] = records;
        for (const record of records) {
          if (record && typeof record.id === 'string' && record.id) sourceKeys[record.id] = record.id;
        }
      }
      return { resources, sourceKeys };
    },
  },
};
