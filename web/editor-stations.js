// The map's stations in the editor: a station parameter (one the catalogue describes as "the
// station") offers the names of GET /api/map's stations as its value is typed, and the check
// warns of a station name (a Simple value) the map does not have, once a map is set. Without a
// map set the stations are only those the robot was seen at, and any other name may be right.

import { getJson } from './access.js';
import { isObject } from './blocks.js';
import { byId } from './dom.js';

// The id of the <datalist> a station parameter's input offers.
export const STATION_LIST = 'map-stations';

let names = new Set();
let mapSet = false;

// Whether spec (a parameter of the catalogue) names a station.
export function isStationParam(spec) {
  return spec.name === 'station' || spec.description === 'the station';
}

// Reads the map's stations again; resolves true when they changed.
export async function readStations() {
  let map;
  try {
    map = await getJson('/api/map');
  } catch (error) {
    return false;  // no suggestions and no warnings until it can be read
  }
  const stations = map && Array.isArray(map.stations) ? map.stations : [];
  const next = new Set(stations.filter((s) => isObject(s) && typeof s.name === 'string')
    .map((s) => s.name));
  const nextSet = Boolean(map && map.set === true);
  const changed = nextSet !== mapSet || next.size !== names.size ||
    [...next].some((name) => !names.has(name));
  names = next;
  mapSet = nextSet;
  if (changed) {
    byId(STATION_LIST).replaceChildren(...[...names].sort().map((name) => new Option(name)));
  }
  return changed;
}

// The warnings of doc's blocks (types: the catalogue by name) whose station parameter is a name
// the map does not have, as the check reports its problems.
export function stationWarnings(doc, types) {
  if (!mapSet) return [];
  const warnings = [];
  for (const [navigation, block] of doc.byNavigation) {
    const type = types.get(block.blockType);
    const params = isObject(block.inputParams) ? block.inputParams : {};
    for (const spec of type ? type.params : []) {
      const param = params[spec.name];
      if (!isStationParam(spec) || !isObject(param) || param.type !== 'Simple') continue;
      if (typeof param.value !== 'string' || param.value === '' || names.has(param.value)) {
        continue;
      }
      warnings.push({
        severity: 'warning', param: spec.name, blockNavigation: navigation, block,
        blockName: typeof block.name === 'string' ? block.name : null,
        message: 'the map has no station ' + JSON.stringify(param.value),
      });
    }
  }
  return warnings;
}
