#!/usr/bin/python3
"""A MongoDB-wire test server: the wire protocol from mockupdb, storage and queries from mongomock.

It answers the commands a MongoDB driver (libmongoc 1.23) sends for the store layer: the
handshake (hello/isMaster, reporting wire version 13), ping, buildInfo, endSessions, insert,
update (operators, replacement, upsert), delete, find, aggregate (with cursors, getMore and
killCursors), count, createIndexes and drop. Everything lives in memory and is lost on exit.

mockupdb serialises request handling under one lock, so the store and the cursor table are never
touched by two connections at once.

Usage: mongo_wire_server.py [--port 27117]
"""

import argparse
import copy
import datetime
import itertools
import signal
import sys
import threading

import mockupdb
import mongomock
from mongomock import aggregate as mm_aggregate
from bson.int64 import Int64

MAX_WIRE_VERSION = 13
DEFAULT_BATCH = 101


def _substitute_vars(value, variables):
    """Replaces "$$name" references by the let-values they name (as literals)."""
    if isinstance(value, str) and value.startswith('$$'):
        name, _, rest = value[2:].partition('.')
        if name in variables:
            found = variables[name]
            for part in rest.split('.') if rest else []:
                found = found.get(part) if isinstance(found, dict) else None
            return {'$literal': found}
        return value
    if isinstance(value, dict):
        return {k: _substitute_vars(v, variables) for k, v in value.items()}
    if isinstance(value, list):
        return [_substitute_vars(v, variables) for v in value]
    return value


_plain_lookup = mm_aggregate._PIPELINE_HANDLERS['$lookup']


def _lookup_stage(in_collection, database, options):
    """$lookup with the let/pipeline forms, which mongomock leaves out."""
    if 'pipeline' not in options and 'let' not in options:
        return _plain_lookup(in_collection, database, options)
    foreign = database.get_collection(options['from'])
    pipeline = options.get('pipeline', [])
    let = options.get('let', {})
    for doc in in_collection:
        variables = {name: mm_aggregate._parse_expression(expr, doc, ignore_missing_keys=True)
                     for name, expr in let.items()}
        candidates = list(foreign.find())
        if 'localField' in options and 'foreignField' in options:
            local = doc.get(options['localField'])
            query = {'$in': local} if isinstance(local, list) else local
            candidates = list(foreign.find({options['foreignField']: query}))
        stages = _substitute_vars(pipeline, variables)
        doc[options['as']] = list(
            mm_aggregate.process_pipeline(candidates, database, stages, None))
    return in_collection


mm_aggregate._PIPELINE_HANDLERS['$lookup'] = _lookup_stage


class Store:
    """The databases, the open cursors and the command table."""

    def __init__(self):
        self.client = mongomock.MongoClient()
        self.cursors = {}
        self.cursor_ids = itertools.count(1)
        self.connection_ids = itertools.count(1)

    # -- helpers ---------------------------------------------------------------------------
    def collection(self, request, name):
        return self.client[request.namespace][name]

    def cursor_reply(self, request, name, docs, batch_size, first=True):
        batch_size = batch_size or (DEFAULT_BATCH if first else len(docs))
        batch, rest = docs[:batch_size], docs[batch_size:]
        cursor_id = 0
        if rest:
            cursor_id = next(self.cursor_ids)
            self.cursors[cursor_id] = rest
        key = 'firstBatch' if first else 'nextBatch'
        return {'cursor': {'id': Int64(cursor_id), 'ns': '%s.%s' % (request.namespace, name),
                           key: batch}, 'ok': 1}

    # -- commands --------------------------------------------------------------------------
    def hello(self, request, doc):
        return {'ismaster': True, 'isWritablePrimary': True, 'helloOk': True,
                'maxWireVersion': MAX_WIRE_VERSION, 'minWireVersion': 0,
                'maxBsonObjectSize': 16 * 1024 * 1024, 'maxMessageSizeBytes': 48000000,
                'maxWriteBatchSize': 100000, 'localTime': datetime.datetime.utcnow(),
                'connectionId': next(self.connection_ids), 'readOnly': False, 'ok': 1}

    def ok(self, request, doc):
        return {'ok': 1}

    def build_info(self, request, doc):
        return {'version': '5.0.0', 'versionArray': [5, 0, 0, 0], 'maxBsonObjectSize':
                16 * 1024 * 1024, 'ok': 1}

    def insert(self, request, doc):
        col = self.collection(request, doc['insert'])
        errors, n = [], 0
        for index, item in enumerate(doc.get('documents', [])):
            try:
                col.insert_one(item)
                n += 1
            except mongomock.DuplicateKeyError as err:
                errors.append({'index': index, 'code': 11000, 'errmsg': str(err)})
                if doc.get('ordered', True):
                    break
        return self.write_reply(n, errors)

    def update(self, request, doc):
        col = self.collection(request, doc['update'])
        errors, matched, modified, upserted = [], 0, 0, []
        for index, update in enumerate(doc.get('updates', [])):
            q, u = update.get('q', {}), update.get('u', {})
            upsert, multi = bool(update.get('upsert')), bool(update.get('multi'))
            try:
                if isinstance(u, dict) and u and not next(iter(u)).startswith('$'):
                    result = col.replace_one(q, u, upsert=upsert)
                elif multi:
                    result = col.update_many(q, u, upsert=upsert)
                else:
                    result = col.update_one(q, u, upsert=upsert)
            except mongomock.DuplicateKeyError as err:
                errors.append({'index': index, 'code': 11000, 'errmsg': str(err)})
                break
            except (mongomock.WriteError, mongomock.OperationFailure, ValueError) as err:
                errors.append({'index': index, 'code': getattr(err, 'code', None) or 9,
                               'errmsg': str(err)})
                break
            matched += result.matched_count
            modified += result.modified_count
            if result.upserted_id is not None:
                upserted.append({'index': index, '_id': result.upserted_id})
        reply = self.write_reply(matched + len(upserted), errors)
        reply['nModified'] = modified
        if upserted:
            reply['upserted'] = upserted
        return reply

    def delete(self, request, doc):
        col = self.collection(request, doc['delete'])
        n = 0
        for delete in doc.get('deletes', []):
            if delete.get('limit', 0) == 1:
                n += col.delete_one(delete.get('q', {})).deleted_count
            else:
                n += col.delete_many(delete.get('q', {})).deleted_count
        return self.write_reply(n, [])

    @staticmethod
    def write_reply(n, errors):
        reply = {'n': n, 'ok': 1}
        if errors:
            reply['writeErrors'] = errors
        return reply

    def find(self, request, doc):
        col = self.collection(request, doc['find'])
        cursor = col.find(doc.get('filter', {}), projection=doc.get('projection'))
        if doc.get('sort'):
            cursor = cursor.sort(list(doc['sort'].items()))
        if doc.get('skip'):
            cursor = cursor.skip(int(doc['skip']))
        limit = abs(int(doc.get('limit', 0)))
        if limit:
            cursor = cursor.limit(limit)
        docs = list(cursor)
        batch = int(doc.get('batchSize', 0))
        if doc.get('singleBatch'):
            batch = len(docs) or 1
        return self.cursor_reply(request, doc['find'], docs, batch)

    def aggregate(self, request, doc):
        col = self.collection(request, doc['aggregate'])
        docs = list(col.aggregate(list(doc.get('pipeline', []))))
        batch = int(doc.get('cursor', {}).get('batchSize', 0))
        return self.cursor_reply(request, doc['aggregate'], docs, batch)

    def get_more(self, request, doc):
        cursor_id = int(doc['getMore'])
        rest = self.cursors.pop(cursor_id, None)
        if rest is None:
            return {'ok': 0, 'code': 43, 'codeName': 'CursorNotFound',
                    'errmsg': 'cursor id %d not found' % cursor_id}
        reply = self.cursor_reply(request, doc['collection'], rest,
                                  int(doc.get('batchSize', 0)), first=False)
        return reply

    def kill_cursors(self, request, doc):
        killed, missing = [], []
        for cursor_id in doc.get('cursors', []):
            (killed if self.cursors.pop(int(cursor_id), None) is not None else missing).append(
                Int64(int(cursor_id)))
        return {'cursorsKilled': killed, 'cursorsNotFound': missing, 'cursorsAlive': [],
                'cursorsUnknown': [], 'ok': 1}

    def count(self, request, doc):
        col = self.collection(request, doc['count'])
        options = {k: int(doc[k]) for k in ('skip', 'limit') if doc.get(k)}
        return {'n': col.count_documents(doc.get('query', {}) or {}, **options), 'ok': 1}

    def drop(self, request, doc):
        self.client[request.namespace].drop_collection(doc['drop'])
        return {'ok': 1}

    def drop_database(self, request, doc):
        self.client.drop_database(request.namespace)
        return {'ok': 1}

    COMMANDS = {
        'hello': hello, 'ismaster': hello, 'isMaster': hello,
        'ping': ok, 'endSessions': ok, 'createIndexes': ok,
        'buildInfo': build_info, 'buildinfo': build_info,
        'insert': insert, 'update': update, 'delete': delete,
        'find': find, 'aggregate': aggregate, 'getMore': get_more,
        'killCursors': kill_cursors, 'count': count,
        'drop': drop, 'dropDatabase': drop_database,
    }

    def handle(self, request):
        if not request.docs:
            return False
        doc = request.doc
        name = request.command_name
        command = self.COMMANDS.get(name)
        if command is None:
            return request.replies({'ok': 0, 'code': 59, 'codeName': 'CommandNotFound',
                                    'errmsg': 'no such command: \'%s\'' % name})
        try:
            reply = command(self, request, doc)
        except Exception as err:  # every failure becomes a command error, never a hang-up
            reply = {'ok': 0, 'code': getattr(err, 'code', None) or 8000,
                     'errmsg': '%s: %s' % (type(err).__name__, err)}
        return request.replies(copy.deepcopy(reply))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--port', type=int, default=27117)
    args = parser.parse_args()

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    server = mockupdb.MockupDB(port=args.port, request_timeout=int(1e6))
    server.autoresponds(Store().handle)
    server.run()
    print('listening on %s' % server.address_string, flush=True)
    stop.wait()
    server.stop()
    return 0


if __name__ == '__main__':
    sys.exit(main())
