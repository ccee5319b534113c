#!/usr/bin/env node
// The three calls of dornd's Device service from Node.js (@grpc/grpc-js,
// with @grpc/proto-loader reading the schema at start).
//
//   node device_client.js [--target HOST:PORT] nics [COMMAND]
//   node device_client.js [--target HOST:PORT] wol IP MAC [PORT]
//   node device_client.js [--target HOST:PORT] scan HOST MESSAGE
//
// Prints the answer's resCode, then its messages (for nics: one interface a
// line, name, IPv4 address and hardware address). A failed call prints its
// gRPC status on standard error and exits 1.
'use strict';
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const schema = path.join(__dirname, '..', '..', 'src', 'grpc', 'protobuf', 'systeminfo.proto');
const { Device } = grpc.loadPackageDefinition(protoLoader.loadSync(schema, { keepCase: true })).com.mavo.zq.dorn;

function usage() {
  console.error('usage: device_client.js [--target HOST:PORT] nics [COMMAND] | wol IP MAC [PORT] | scan HOST MESSAGE');
  process.exit(2);
}

let args = process.argv.slice(2);
let target = 'localhost:33330';
if (args[0] === '--target') {
  target = args[1];
  args = args.slice(2);
}
const [call, ...rest] = args;
let method, request;
if (call === 'nics' && rest.length <= 1) {
  [method, request] = ['GetNICList', { command: rest[0] ?? 'list' }];
} else if (call === 'wol' && (rest.length === 2 || rest.length === 3)) {
  [method, request] = ['SendWOL', { ipAddress: rest[0], macAddress: rest[1], port: Number(rest[2] ?? 9) }];
} else if (call === 'scan' && rest.length === 2) {
  [method, request] = ['ScanDevice', { target: rest[0], messages: rest[1] }];
} else {
  usage();
}

const device = new Device(target, grpc.credentials.createInsecure());
device[method](request, { deadline: Date.now() + 10000 }, (err, answer) => {
  device.close();
  if (err) {
    console.error(`${grpc.status[err.code]}: ${err.details}`);
    process.exit(1);
  }
  console.log(answer.resCode);
  if (method === 'GetNICList') {
    // A JSON array of {name, ipAddress, macAddress}; null when there is none.
    for (const nic of JSON.parse(answer.messages) ?? []) console.log(nic.name, nic.ipAddress, nic.macAddress);
  } else {
    console.log(answer.messages);
  }
});
