// The map drawer: the robot's map as SVG, its stations by name, the paths between them, the
// robot as an arrow at its pose, a trail, and the target of the running navigation marked.
//
// Map coordinates are metres with x to the right and y up; SVG's y goes down, so every point is
// drawn at (x, -y) and every heading turned the other way. The view is the SVG's viewBox: it fits
// itself to the stations, the robot and the trail until the user zooms or pans (wheel and drag,
// or +, -, the arrows and 0 on the focused map), and it always keeps the robot in view. Marks
// keep their size on screen whatever the zoom: the stylesheet sizes them by --u, the user units
// one screen pixel spans.

import { showControls } from './dom.js';

const MIN_SPAN = 4;          // m: the least width or height a fitted view shows
const MARGIN = 0.12;         // of the view kept around what a fitted view shows
const ZOOM_STEP = 1.25;      // per key press or wheel notch
const PAN_STEP = 0.15;       // of the view per arrow key press
const KEEP_IN = 0.08;        // of the view: a robot closer to the edge brings the view along
const MIN_ZOOM_SPAN = 0.2;   // m: the narrowest view
const MAX_ZOOM_SPAN = 1e6;   // m: the widest view
const WHEEL_NOTCH = 100;     // the deltaY of one wheel notch

const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// The degrees SVG turns a map heading of theta radians by (counterclockwise on the map).
const svgDegrees = (theta) => (-theta * 180) / Math.PI;

export class RobotMap {
  constructor(svg) {
    this.svg = svg;
    this.stations = new Map();  // name → {x, y, theta, learned}
    this.paths = [];
    this.pose = null;           // {x, y, theta}
    this.trail = [];            // [{x, y}]
    this.target = null;
    this.view = null;           // {x, y, w, h} in SVG units, null until something is there
    this.userView = false;      // whether the user zoomed or panned since the last fit
    this.pathLayer = svg.appendChild(this.element('g', { class: 'paths' }));
    this.trailLine = svg.appendChild(this.element('polyline', {
      class: 'trail', 'data-trail': '', 'data-points': '0' }));
    this.stationLayer = svg.appendChild(this.element('g', { class: 'stations' }));
    this.targetMark = svg.appendChild(this.element('circle', { class: 'target' }));
    this.targetMark.style.display = 'none';
    this.robot = svg.appendChild(this.element('g', { class: 'robot', 'data-robot': '' }));
    this.robot.append(this.element('path', { d: 'M 13 0 L -8 8 L -4 0 L -8 -8 Z' }));
    this.robot.style.display = 'none';
    svg.setAttribute('preserveAspectRatio', 'xMidYMid meet');
    this.wire();
    new ResizeObserver(() => this.applyView()).observe(svg);
  }

  // A new element of the map's namespace (SVG's) with attributes.
  element(name, attributes = {}) {
    const made = document.createElementNS(this.svg.namespaceURI, name);
    for (const [key, value] of Object.entries(attributes)) made.setAttribute(key, value);
    return made;
  }

  // Draws map ({stations: [{name, x, y, theta, learned}], paths: [{from, to}]}) anew.
  setMap(map) {
    this.stations = new Map();
    for (const station of Array.isArray(map && map.stations) ? map.stations : []) {
      if (station && typeof station.name === 'string' && finite(station.x) && finite(station.y)) {
        this.stations.set(station.name, station);
      }
    }
    this.paths = Array.isArray(map && map.paths) ? map.paths : [];
    const stations = document.createDocumentFragment();
    for (const [name, station] of this.stations) {
      const group = this.element('g', { 'data-station': name });
      if (station.learned) group.classList.add('learned');
      group.append(this.element('circle', { cx: station.x, cy: -station.y }));
      const label = this.element('text', { x: station.x, y: -station.y });
      label.textContent = showControls(name);  // as text, its bidi controls shown
      group.append(label);
      stations.append(group);
    }
    this.stationLayer.replaceChildren(stations);
    const paths = document.createDocumentFragment();
    for (const path of this.paths) {
      const from = path && this.stations.get(path.from);
      const to = path && this.stations.get(path.to);
      if (!from || !to) continue;
      paths.append(this.element('line', { x1: from.x, y1: -from.y, x2: to.x, y2: -to.y }));
    }
    this.pathLayer.replaceChildren(paths);
    this.setTarget(this.target);
    this.refit();
  }

  // The names of the stations drawn.
  stationNames() {
    return [...this.stations.keys()];
  }

  // Puts the robot at pose ({x, y, theta}; theta may be null), or hides it (null).
  setPose(pose) {
    const known = pose && finite(pose.x) && finite(pose.y);
    this.pose = known ? { x: pose.x, y: pose.y, theta: finite(pose.theta) ? pose.theta : null }
      : null;
    this.robot.style.display = known ? '' : 'none';
    if (!known) return;
    const { x, y, theta } = this.pose;
    this.robot.dataset.x = x;
    this.robot.dataset.y = y;
    this.robot.dataset.theta = theta == null ? '' : theta;
    this.robot.classList.toggle('unturned', theta == null);
    this.robot.setAttribute('transform',
                            `translate(${x} ${-y}) rotate(${svgDegrees(theta || 0)})`);
    if (!this.view) return this.refit();
    // Within the view the robot moves alone: the view (and the style of every mark, sized by
    // it) stays as it is.
    if (this.inView(x, y)) return undefined;
    return this.userView ? this.keepInView() : this.refit();
  }

  // Whether the map point (x, y) is inside the view, away from its edges.
  inView(x, y) {
    const view = this.view;
    const inside = (value, start, size) =>
      value >= start + size * KEEP_IN && value <= start + size * (1 - KEEP_IN);
    return inside(x, view.x, view.w) && inside(-y, view.y, view.h);
  }

  // Greys the robot out (stale: its pose is the last one known, not where it is now).
  setStale(stale) {
    this.robot.classList.toggle('stale', stale);
  }

  // Draws points ([{x, y}]) as the trail.
  setTrail(points) {
    this.trail = points.filter((p) => finite(p.x) && finite(p.y));
    this.trailLine.setAttribute('points', this.trail.map((p) => p.x + ',' + -p.y).join(' '));
    this.trailLine.dataset.points = this.trail.length;
    if (!this.userView) this.refit();
  }

  // Adds point ({x, y}) to the end of the trail.
  extendTrail(point) {
    if (!finite(point.x) || !finite(point.y)) return;
    this.trail.push(point);
    const added = this.svg.createSVGPoint();
    added.x = point.x;
    added.y = -point.y;
    this.trailLine.points.appendItem(added);
    this.trailLine.dataset.points = this.trail.length;
    if (!this.userView && (!this.view || !this.inView(point.x, point.y))) this.refit();
  }

  // Marks the station name as the target of the running navigation (null: none).
  setTarget(name) {
    this.target = name;
    const station = name == null ? null : this.stations.get(name);
    for (const marked of this.stationLayer.querySelectorAll('.targeted')) {
      marked.classList.remove('targeted');
    }
    if (!station) {
      this.targetMark.style.display = 'none';
      delete this.targetMark.dataset.target;
      return;
    }
    this.targetMark.dataset.target = name;
    this.targetMark.setAttribute('cx', station.x);
    this.targetMark.setAttribute('cy', -station.y);
    this.targetMark.style.display = '';
    this.stationLayer.querySelector(`[data-station="${CSS.escape(name)}"]`)
      .classList.add('targeted');
  }

  // Fits the view to what is drawn again, and keeps fitting it until the user moves it.
  fit() {
    this.userView = false;
    this.refit();
  }

  refit() {
    const xs = [];
    const ys = [];
    const add = (x, y) => { xs.push(x); ys.push(-y); };
    for (const station of this.stations.values()) add(station.x, station.y);
    for (const point of this.trail) add(point.x, point.y);
    if (this.pose) add(this.pose.x, this.pose.y);
    if (!xs.length) return;
    const span = (values) => {
      let low = Infinity;
      let high = -Infinity;
      for (const v of values) { if (v < low) low = v; if (v > high) high = v; }
      const size = Math.max(high - low, MIN_SPAN) * (1 + 2 * MARGIN);
      return [(low + high) / 2 - size / 2, size];
    };
    const [x, w] = span(xs);
    const [y, h] = span(ys);
    this.view = { x, y, w, h };
    this.applyView();
  }

  // Moves the view (as the user did) so that the robot is inside it, away from its edges.
  keepInView() {
    const view = this.view;
    this.view = { x: this.pose.x - view.w / 2, y: -this.pose.y - view.h / 2, w: view.w,
                  h: view.h };
    this.applyView();
  }

  applyView() {
    const view = this.view;
    if (!view) return;
    const box = `${view.x} ${view.y} ${view.w} ${view.h}`;
    if (box !== this.svg.getAttribute('viewBox')) this.svg.setAttribute('viewBox', box);
    const width = this.svg.clientWidth || 1;
    const height = this.svg.clientHeight || 1;
    // A change of --u restyles every mark: only when it changes.
    const units = String(Math.max(view.w / width, view.h / height));
    if (units !== this.svg.style.getPropertyValue('--u')) this.svg.style.setProperty('--u', units);
  }

  // Zooms by factor (> 1: closer) about the point (sx, sy) of the view, in SVG units.
  zoom(factor, sx, sy) {
    const view = this.view;
    if (!view) return;
    const w = Math.min(Math.max(view.w / factor, MIN_ZOOM_SPAN), MAX_ZOOM_SPAN);
    const scale = w / view.w;
    const cx = sx == null ? view.x + view.w / 2 : sx;
    const cy = sy == null ? view.y + view.h / 2 : sy;
    this.view = { x: cx - (cx - view.x) * scale, y: cy - (cy - view.y) * scale, w,
                  h: view.h * scale };
    this.userView = true;
    this.applyView();
  }

  // Pans by (dx, dy) SVG units.
  pan(dx, dy) {
    if (!this.view) return;
    this.view = Object.assign({}, this.view, { x: this.view.x + dx, y: this.view.y + dy });
    this.userView = true;
    this.applyView();
  }

  // The point of the view under a pointer event, in SVG units.
  svgPoint(event) {
    const matrix = this.svg.getScreenCTM();
    if (!matrix) return [null, null];
    const point = new DOMPoint(event.clientX, event.clientY).matrixTransform(matrix.inverse());
    return [point.x, point.y];
  }

  wire() {
    const svg = this.svg;
    svg.addEventListener('wheel', (event) => {
      if (!this.view) return;
      event.preventDefault();
      const [x, y] = this.svgPoint(event);
      this.zoom(Math.pow(ZOOM_STEP, -event.deltaY / WHEEL_NOTCH), x, y);
    }, { passive: false });
    let drag = null;
    svg.addEventListener('pointerdown', (event) => {
      if (!this.view || event.button !== 0) return;
      drag = { x: event.clientX, y: event.clientY };
      svg.setPointerCapture(event.pointerId);
    });
    svg.addEventListener('pointermove', (event) => {
      if (!drag) return;
      const matrix = svg.getScreenCTM();
      const units = matrix ? 1 / matrix.a : 1;
      this.pan((drag.x - event.clientX) * units, (drag.y - event.clientY) * units);
      drag = { x: event.clientX, y: event.clientY };
    });
    const end = () => { drag = null; };
    svg.addEventListener('pointerup', end);
    svg.addEventListener('pointercancel', end);
    svg.addEventListener('keydown', (event) => {
      if (!this.view || event.ctrlKey || event.metaKey || event.altKey) return;
      const { w, h } = this.view;
      const actions = {
        '+': () => this.zoom(ZOOM_STEP),
        '=': () => this.zoom(ZOOM_STEP),
        '-': () => this.zoom(1 / ZOOM_STEP),
        ArrowLeft: () => this.pan(-w * PAN_STEP, 0),
        ArrowRight: () => this.pan(w * PAN_STEP, 0),
        ArrowUp: () => this.pan(0, -h * PAN_STEP),
        ArrowDown: () => this.pan(0, h * PAN_STEP),
        0: () => this.fit(),
      };
      const action = actions[event.key];
      if (!action) return;
      event.preventDefault();
      action();
    });
  }
}
